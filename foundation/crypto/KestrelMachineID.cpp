/*
 * Builds the id by hashing the machine's serial text with as much of the constant as fits behind
 * it.
 */
#include "foundation/crypto/KestrelMachineID.h"

#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelMachineSerial.h"

KestrelSetting machineIDConstantSetting("machineIDConstant", "e83d1f5a96c02b7d4a18e6f3c59b207e");

CStr GetMachineID() {
  CStr source = GetMachineSerialText();
  const CStr constant = machineIDConstantSetting.Get();
  // The whole text stays within the serial's 255 bytes.
  const unsigned room = source.Length() < kMachineSerialMax ? kMachineSerialMax - source.Length() : 0;
  source.Append(constant.c_str(), 0, constant.Length() < room ? constant.Length() : room);
  CStr id;
  MD5Hex(source, id);
  return id;
}
