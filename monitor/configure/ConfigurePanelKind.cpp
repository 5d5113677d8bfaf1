/*
 * Holds the fixed texts of the configure dialog in one constant table and looks them up by kind.
 * The kind is the row number, so the table and the ConfigurePanelKind enum must change together.
 * ConfigureTree.cpp takes its fixed captions from here; where a caption is empty, the tree code
 * composes one from a disk, job or computer name. The data is never modified, so lookups need no
 * locking.
 */
#include "monitor/configure/ConfigurePanelKind.h"

namespace {

// A macro and not a constant, because the compiler joins neighbouring string literals only when
// they are literals; the name can then stand in the middle of a description without any work at
// run time.
#define KD_PRODUCT "Kestrel Disk Server Edition"

const char kBackupVaultDescription[] = KD_PRODUCT " can backup your important files automatically.  " KD_PRODUCT
                                                  " can backup your important files automatically.  " KD_PRODUCT
                                                  " can backup your important files automatically.  ";

// Rows are found by position alone; the numbers in the comments are for the reader and the
// compiler does not check them. Inserting or removing a row shifts the texts of each later kind,
// so unused kinds such as 0, 1 and 21 keep empty rows. A row holds tree caption, title and
// description in that order, and unused texts are "" instead of null, so they can be turned into
// strings without a test.
const ConfigurePanelTexts kTexts[] = {
    /* 0 */ {"", "", ""},
    /* 1 */ {"", "", ""},
    /* 2 */
    {"Application Settings", "Application Settings", "These settings apply to all online disks and backup jobs."},
    /* 3 */ {"Kestrel Disk Account", KD_PRODUCT " Account", ""},
    /* 4 */
    {"Network Settings", "Network Settings",
     "These settings control all network connections made by " KD_PRODUCT ".\n" KD_PRODUCT
     " makes only outgoing TCP connections on ports 80 and 443."},
    /* 5 */
    {"Bandwidth Limiting", "Bandwidth Limiting",
     KD_PRODUCT
     " can limit how much of your Internet bandwidth it uses, to make sure that bandwidth is available for other "
     "applications like web browsing, VOIP and games. You can change these settings without interrupting transfers "
     "in progress."},
    /* 6 */ {"", "Online Disk", ""},
    /* 7 */
    {"Network Drive", "Network Drive Settings",
     "These settings apply only to this specific online disk, for both the network drive and automatic backup."},
    /* 8 */
    {"Local Drive Mapping", "Local Drive Mapping",
     KD_PRODUCT
     " can make your online storage space appear as a local network drive. This allows you to easily copy files back "
     "and forth via drag and drop, and open files directly from your online storage."},
    /* 9 */ {"Encryption", "Encryption", ""},
    /* 10 */
    {"Previous Versions", "Previous Versions",
     KD_PRODUCT
     " can optionally keep copies of previous versions of files when they are modified or deleted. This allows you "
     "to restore an earlier version if a file is accidentally deleted or overwritten."},
    /* 11 */
    {"Simple Backup", "Automatic Backup",
     "The Simple Backup feature allows you to backup files to your Network Drive. The new Backup Vault feature "
     "provides faster, more efficient backups into a separate Backup Vault."},
    /* 12 */
    {"", "Backup Job",
     "Each backup job has a schedule and a set of files to backup at that time. You can temporarily disable this "
     "backup job using the option below, or remove it entirely."},
    /* 13 */
    {"Schedule", "Automatic Backup Schedule",
     "Your Automatic Backup will run at the time you configure below. You can also start a backup any time in "
     "the " KD_PRODUCT " Monitor window."},
    /* 14 */
    {"Backup Options", "Automatic Backup Options", "These options control various settings for this backup job."},
    /* 15 */
    {"What to Backup", "What To Backup",
     "This is a list of the folders you are currently backing up. Use the button below to open the Backup Selection "
     "window and change your selections."},
    /* 16 */
    {"Create an online disk...", "Create an Online Disk",
     KD_PRODUCT
     " allows you to connect to multiple online disks at the same time. Each disk can have its own network drive and "
     "automatic backup settings. Use the button below to create an online disk."},
    /* 17 */ {"", "Disconnected Online Disk", ""},
    /* 18 */
    {"Sync Folders", "Sync Folders",
     "These are the sync folders on this online disk. Checked folders are currently synced to a local folder on this "
     "computer."},
    /* 19 */ {"", "Backup Vault", kBackupVaultDescription},
    /* 20 */ {"", "Backup Vault", ""},
    /* 21 */ {"", "", ""},
};

// Has static storage like the table, so PanelTextsOf can return a reference to it that stays
// valid.
const ConfigurePanelTexts kNoTexts = {"", "", ""};

}  // namespace

const ConfigurePanelTexts& PanelTextsOf(int kind) {
  // The row count comes from the table itself, at present 22, so kinds 0 to 21 pass while -1 and
  // 22 get the empty texts. The cast keeps the comparison between signed numbers.
  if (kind < 0 || kind >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return kNoTexts;
  return kTexts[kind];
}
