// What the vault engine asks of its chunk manager's transfers: cancelling them, their
// byte counters, and the disk and vault they work for. A chunk manager without a transfer
// side has nothing to cancel, has moved nothing and needs no binding; these calls serve
// either, so the engine's code does not change when the transfers come.
// Same threads as the calls they make.
#pragma once

#include <cstdint>

template <class Chunks>
void CancelChunkTransfers(Chunks& chunks) {
  if constexpr (requires { chunks.CancelUploads(); }) chunks.CancelUploads();
}

template <class Chunks>
int64_t ChunkBytesUploaded(const Chunks& chunks) {
  if constexpr (requires { chunks.UploadedBytes(); })
    return chunks.UploadedBytes();
  else
    return 0;
}

template <class Chunks>
int64_t ChunkBytesDownloaded(const Chunks& chunks) {
  if constexpr (requires { chunks.DownloadedBytes(); })
    return chunks.DownloadedBytes();
  else
    return 0;
}

template <class Chunks, class Disk>
void BindChunkTransfers(Chunks& chunks, Disk* disk, const char* vaultGUID) {
  if constexpr (requires { chunks.SetDisk(disk); }) chunks.SetDisk(disk);
  if constexpr (requires { chunks.SetVaultGUID(vaultGUID); }) chunks.SetVaultGUID(vaultGUID);
}
