/*
 * Finds accounts by row and works out what their removal takes along. Removal has two steps:
 * CollectAccountRemoval gathers plain pointers without changing anything, so the user can be asked
 * first, and ApplyAccountRemoval then edits the lists. Those pointers are good only while the
 * working copy stays unchanged between the two, and a removal can be applied only once.
 */
#include "monitor/configure/AccountRules.h"

#include <algorithm>

#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"

namespace {

ConfigAmazonAccount* AccountAt(const GlobalConfig& config, long row) {
  // Without this test a negative row would skip the loop and yield the first account.
  if (row < 0) return nullptr;
  ConfigAmazonAccount* account = config.amazonAccounts.First();
  for (long i = 0; account && i < row; i++) account = ConfigList<ConfigAmazonAccount>::Next(account);
  return account;
}

long AccountCount(const GlobalConfig& config) {
  long n = 0;
  for (const ConfigAmazonAccount* a = config.amazonAccounts.First(); a; a = ConfigList<ConfigAmazonAccount>::Next(a))
    n++;
  return n;
}

}  // namespace

std::string AccountRowText(const GlobalConfig& config, long row, long column) {
  if (row >= AccountCount(config)) return "";
  const ConfigAmazonAccount* account = AccountAt(config, row);
  if (!account) return "NULL account";
  return column == 0 ? account->nickname.value.c_str() : account->accessKey.value.c_str();
}

// For 2 accounts and 3 disks the text starts "Removing these accounts will also remove 3 online
// disk configurations"; with 0 disks only the closing question remains.
std::string FormatRemoveAccountsQuestion(int accounts, int disks) {
  const std::string which = accounts <= 1 ? "this account" : "these accounts";
  const std::string question = "Are you sure you want to remove " + which + "?";
  if (disks == 0) return question;
  const std::string what =
      disks == 1
          ? std::string("an online disk configuration and any backup job configurations for that disk")
          : std::to_string(disks) + " online disk configurations and any backup job configurations for each disk";
  return "Removing " + which + " will also remove " + what + ". " + question;
}

AccountRemoval CollectAccountRemoval(const GlobalConfig& config, const std::vector<long>& rows) {
  AccountRemoval removal;
  // Rows must be distinct: accounts are not checked for repeats, and ApplyAccountRemoval deletes
  // each entry.
  for (long row : rows) {
    ConfigAmazonAccount* account = AccountAt(config, row);
    if (!account) continue;
    removal.accounts.push_back(account);
    for (BucketConfig* disk = config.buckets.First(); disk; disk = ConfigList<BucketConfig>::Next(disk)) {
      if (disk->accessKey.value != account->accessKey.value) continue;
      // Two accounts may share an access key, so a disk can match twice; it must be listed once
      // because it gets a single owner later.
      if (std::find(removal.disks.begin(), removal.disks.end(), disk) == removal.disks.end())
        removal.disks.push_back(disk);
    }
  }
  return removal;
}

std::vector<std::unique_ptr<BucketConfig>> ApplyAccountRemoval(GlobalConfig& config, const AccountRemoval& removal) {
  for (ConfigAmazonAccount* account : removal.accounts) {
    // Unlinked before the delete, so the list never points at a freed account.
    config.amazonAccounts.Unlink(account);
    delete account;
  }
  std::vector<std::unique_ptr<BucketConfig>> disks;
  for (BucketConfig* disk : removal.disks) {
    config.buckets.Unlink(disk);
    disks.emplace_back(disk);
  }
  config.amazonAccounts.modified = true;
  config.buckets.modified = true;
  return disks;
}
