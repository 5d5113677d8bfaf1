// Port layer: mounted volumes and whether a path's volume is present. Reentrant; any
// thread may call these (SetMountTablePath only while no other thread enumerates).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/CStr.h"

class KestrelStringArray;

// Empties the array and fills it with the mount path of every mounted volume, the root
// "/" included, each once, in mount order. False when the mount table cannot be read.
bool EnumerateMountedVolumes(KestrelStringArray& volumes);

// The mount path of the volume that holds the path (the longest mount path that is the
// path or one of its folders); "" when the mount table cannot be read.
CStr GetVolumeMountPath(const char* path);

// True when the path lies on a mounted volume other than the root (mount path compared
// as a prefix, ignoring ASCII case), or when the path or one of its folders below the
// root exists. The root counts only for "/" itself, and paths beginning with "./" skip the
// volume list. The path is changed while walking up (callers pass a copy).
bool IsVolumeAvailable(CStr& path);

// The mount table read by the two functions above; null brings back the system's own
// (tests point it at a file of their own).
void SetMountTablePath(const char* path);

// The device number of the file system that holds the folder (following links), as
// stat gives it; false when it cannot be read.
bool GetFolderDevice(const char* path, uint64_t& device);

// The lookup behind GetFolderDevice; stat itself unless replaced. Tests install their own
// to put a folder on a file system of its own or back on its parent's; null brings back
// stat. Any thread.
using FolderDeviceProbe = std::function<bool(const char* path, uint64_t& device)>;
void SetFolderDeviceProbe(FolderDeviceProbe probe);
