// kd_vault_bench: the engine's side of scripts/vault-vs-restic.sh. Creates a new
// encrypted backup vault on a new bucket of an s3rver that is already running (plain
// HTTP on 127.0.0.1, or TLS with --tls-ca), then runs the given steps on one folder, each timed on its own
// with the process's peak resident memory during that step:
//
//   backup    a backup run of the folder
//   restore   a restore of the newest backup's folder into --restore-to
//
//   kd_vault_bench --s3-port <port> --options-port <port> --bucket <name>
//                  --folder <path> [--restore-to <path>] [--password <text>]
//                  [--steps backup,backup,restore] [--setting name=value ...] [--uploads <n>]
//                  [--state <folder> [--create]] [--tls-ca <file>]
//
// --tls-ca: s3rver speaks TLS with a certificate of the CA in that PEM file (for
// localhost, s3.localhost and *.s3.localhost), as restic is given it in the comparison.
// With --state the vault's local files and this computer's settings id stay in that folder
// from one process to the next, so that each step can be a command of its own, timed whole
// as restic's are (start, the password's key, the vault opened as the service opens its
// configured vault, the step, the exit): --create only makes the vault on a new bucket;
// without it the process opens the vault made there and runs the steps. --uploads sets
// the job's upload count; without it the job names none and the engine chooses, as for a
// user's job.
// --options-port: a web server whose "/options.txt" holds the backend options and whose
// "/check.txt" answers the online check ("OK"). KD_BENCH_DEBUG_LEVEL=5 writes the engine's
// debug log (docs/debug-log.md). The restore lands in <restore-to>/<last component of folder>; the caller compares it.
// Prints one line per step, "step <name> seconds <s> peak_kib <KiB> cpu_s <s> worker_cpu_s <s>
// errors <n> <summary>" (cpu_s: user and system time of the whole process during the
// step; worker_cpu_s: of the engine's worker thread alone), then on stderr "failed: "
// and each operation line of the step that did not end "OK"; exits 1 when a step fails,
// 2 on bad arguments.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "tools/LocalVault.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVault[] = "5e0b7c21-8d4a-4f13-b2c9-bench-vault";

// VmHWM of this process in KiB, 0 when unknown.
int64_t PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// User and system seconds of the whole process.
double ProcessCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system seconds of this process's threads named name (0 when none).
double ThreadCpuSeconds(const std::string& name) {
  double seconds = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
      continue;
    // After the name: state, then fields 4 to 13; utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    seconds += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return seconds;
}

// The engine's worker thread, as the kernel names it (15 bytes of its name).
constexpr char kWorkerThread[] = "BlockBackupMana";

// From here on VmHWM counts from the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --s3-port <port> --options-port <port> --bucket <name> --folder <path>\n"
               "          [--restore-to <path>] [--password <text>] [--steps backup,backup,restore]\n"
               "          [--setting name=value ...] [--uploads <n> (uploads at once; default: the engine's)]\n"
               "          [--state <folder> [--create]] [--tls-ca <file>]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* level = std::getenv("KD_BENCH_DEBUG_LEVEL")) SetDebugLevel(std::atoi(level));
  int s3Port = 0;
  int optionsPort = 0;
  std::string bucket, folder, restoreTo, password, state, tlsCA, steps = "backup,restore";
  int uploads = 0;
  bool create = false;
  std::vector<char*> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); i++) {
    if (std::string(args[i]) == "--create") {
      create = true;
      args.erase(args.begin() + long(i));
      break;
    }
  }
  argc = int(args.size());
  argv = args.data();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--s3-port") {
      s3Port = std::atoi(value);
    } else if (arg == "--options-port") {
      optionsPort = std::atoi(value);
    } else if (arg == "--bucket") {
      bucket = value;
    } else if (arg == "--folder") {
      folder = value;
    } else if (arg == "--restore-to") {
      restoreTo = value;
    } else if (arg == "--password") {
      password = value;
    } else if (arg == "--steps") {
      steps = value;
    } else if (arg == "--state") {
      state = value;
    } else if (arg == "--tls-ca") {
      tlsCA = value;
    } else if (arg == "--uploads") {
      uploads = std::atoi(value);
      if (uploads < 1) return Usage(argv[0]);
    } else if (arg == "--setting") {
      // name=value of a registered setting, before the engine is made.
      const std::string pair = value;
      const size_t equals = pair.find('=');
      KestrelSetting* setting =
          equals == std::string::npos ? nullptr : KestrelSetting::Find(pair.substr(0, equals).c_str());
      if (!setting) return Usage(argv[0]);
      setting->Set(pair.substr(equals + 1).c_str());
    } else {
      return Usage(argv[0]);
    }
  }
  if (argc % 2 != 1 || s3Port <= 0 || optionsPort <= 0 || bucket.empty() || (folder.empty() && !create) ||
      (create && state.empty()))
    return Usage(argv[0]);
  if (!folder.empty()) folder = fs::absolute(folder).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  try {
    localvault::VaultSetup setup;
    setup.password = password;
    setup.stateFolder = state;
    setup.open = !state.empty() && !create;
    setup.tlsCA = tlsCA;
    localvault::Vault vault(s3Port, optionsPort, bucket, kVault, setup);
    // The vault opened (its database checked against storage) before the first step.
    vault.WaitIdle();
    if (create) return 0;
    std::stringstream list(steps);
    for (std::string step; std::getline(list, step, ',');) {
      if (step != "backup" && step != "restore") return Usage(argv[0]);
      if (step == "restore" && restoreTo.empty()) return Usage(argv[0]);
      const int errorsBefore = vault.Log().Errors();
      const size_t failedBefore = vault.Log().Failed().size();
      int backupId = 0;
      if (step == "restore" && (backupId = vault.NewestBackup()) == 0) {
        std::printf("step restore FAILED: no backup\n");
        return 1;
      }
      ResetPeak();
      const double cpuBefore = ProcessCpuSeconds();
      const double workerBefore = ThreadCpuSeconds(kWorkerThread);
      const auto start = std::chrono::steady_clock::now();
      if (step == "backup") {
        BackupJobConfig* job = localvault::Vault::NewJob(folder);
        if (uploads > 0) job->multipleUploads.Set(uploads);
        vault.Backup(job);
      } else {
        vault.Restore(backupId, folder, restoreTo + "/" + fs::path(folder).filename().string());
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = ProcessCpuSeconds() - cpuBefore;
      const double workerCpu = ThreadCpuSeconds(kWorkerThread) - workerBefore;
      const int errors = vault.Log().Errors() - errorsBefore;
      std::printf("step %s seconds %.3f peak_kib %lld cpu_s %.3f worker_cpu_s %.3f errors %d %s\n", step.c_str(),
                  seconds, static_cast<long long>(PeakKiB()), cpu, workerCpu, errors, vault.Log().Last().c_str());
      std::fflush(stdout);
      const std::vector<std::string> failed = vault.Log().Failed();
      for (size_t i = failedBefore; i < failed.size(); i++) std::fprintf(stderr, "failed: %s\n", failed[i].c_str());
      if (errors != 0 || (step == "backup" && vault.NewestBackup() == 0)) return 1;
    }
  } catch (KDException& e) {
    std::fprintf(stderr, "failed: %s %s\n", e.codeString.c_str(), e.errorDetails.c_str());
    return 1;
  }
  return 0;
}
