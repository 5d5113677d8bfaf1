// The paths a backup vault's own transfers (its chunks, its database) carry in operation
// reports: parts of the vault's operation, not files of the user.
#pragma once

constexpr char kBackupChunkPath[] = "Backup Chunk";
constexpr char kBackupDatabasePath[] = "Backup Database";
