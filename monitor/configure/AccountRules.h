// The rules of the account panel without windows: the rows of the storage-accounts list,
// the question before removing accounts, and which disks go with removed accounts.
// User-interface thread (reads and edits the working copy).
#pragma once

#include <memory>
#include <string>
#include <vector>

class BucketConfig;
class ConfigAmazonAccount;
class GlobalConfig;

// The text of a cell: column 0 the nickname, any other the access key; "" for a row past
// the end of the accounts, "NULL account" for a negative row.
std::string AccountRowText(const GlobalConfig& config, long row, long column);

// The question asked before removing `accounts` accounts that take `disks` disks along.
std::string FormatRemoveAccountsQuestion(int accounts, int disks);

// The accounts of the given rows (in row order) and every disk whose accessKey is one of
// theirs, whatever the disk's account type.
struct AccountRemoval {
  std::vector<ConfigAmazonAccount*> accounts;
  std::vector<BucketConfig*> disks;
};
AccountRemoval CollectAccountRemoval(const GlobalConfig& config, const std::vector<long>& rows);

// Takes the accounts and disks out of the working copy and marks both lists modified.
// The accounts are deleted; the disks are handed back, since tree items and hidden panels
// may still point at them.
std::vector<std::unique_ptr<BucketConfig>> ApplyAccountRemoval(GlobalConfig& config, const AccountRemoval& removal);
