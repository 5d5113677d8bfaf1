// The Debian package as scripts/package.sh makes it, built here with the same CPack
// settings from this build's programs (uncompressed, unstripped, without dpkg-shlibdeps,
// which costs half a minute on the sanitizer build): the files it holds, its control
// fields and maintainer scripts, its units and desktop entry, and the unpacked programs
// run from a temporary folder; and "cmake --install" under another prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper/LaunchWarden.h"
#include "link/host/KDService.h"
#include "link/host/KDServiceSettings.h"
#include "net/services/PingwellClientSingleton.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// One package for the whole file: built, listed and unpacked once.
class DebianPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("kdpackage");
    const std::string out = work_->File("out");
    CommandOutput("cpack --config " + Quoted(TestBinaryDir() + "/CPackConfig.cmake") + " -B " + Quoted(out) +
                  " -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D CPACK_STRIP_FILES=OFF"
                  " -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF 2>&1");
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".deb") *deb_ = entry.path().string();
    // CPack's own copy of the tree, as large as the package.
    fs::remove_all(out + "/_CPack_Packages");
    if (deb_->empty()) return;
    CommandOutput("dpkg-deb -x " + Quoted(*deb_) + " " + Quoted(Root()));
    CommandOutput("dpkg-deb -e " + Quoted(*deb_) + " " + Quoted(work_->File("control")));
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(deb_->empty()) << "no package was built"; }

  static std::string Root() { return work_->File("root"); }
  static std::string Control(const std::string& name) { return work_->File("control/" + name); }

  static TempDir* work_;
  static std::unique_ptr<std::string> deb_;
};

TempDir* DebianPackageTest::work_ = nullptr;
std::unique_ptr<std::string> DebianPackageTest::deb_ = std::make_unique<std::string>();

struct Entry {
  std::string mode;
  std::string owner;
};

TEST_F(DebianPackageTest, HoldsExactlyTheProgramsUnitsDesktopFilesAndDocuments) {
  const std::string exe = "-rwxr-xr-x";
  const std::string file = "-rw-r--r--";
  std::map<std::string, std::string> expected = {
      {"./usr/bin/kestreldiskmonitor", exe},
      {"./usr/lib/kestreldisk/kestreldisk-helper", exe},
      {"./lib/systemd/system/kestreldisk.service", file},
      {"./lib/systemd/system/kestreldisk-helper.service", file},
      {"./lib/systemd/system/kestreldisk-helper.socket", file},
      {"./usr/share/applications/kestreldiskmonitor.desktop", file},
      {"./usr/share/icons/hicolor/scalable/apps/kestreldiskmonitor.svg", file},
      {"./usr/share/man/man1/kestreldiskmonitor.1.gz", file},
      {"./usr/share/doc/kestreldisk/README.md", file},
      {"./usr/share/doc/kestreldisk/copyright", file},
      {"./usr/share/doc/kestreldisk/changelog.gz", file},
      {"./usr/share/kestreldisk/service.conf", file},
      {"./var/lib/kestreldisk/", "drwxr-xr-x"},
  };
  for (const int size : {16, 22, 24, 32, 48, 64, 96, 128, 256}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    expected["./usr/share/icons/hicolor/" + folder + "/apps/kestreldiskmonitor.png"] = file;
  }
  // Every document of docs/, and the pictures the README shows.
  for (const auto& entry : fs::recursive_directory_iterator(TestSourceDir() + "/docs")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".md" && extension != ".png")) continue;
    expected["./usr/share/doc/kestreldisk/docs/" + fs::relative(entry.path(), TestSourceDir() + "/docs").string()] =
        file;
  }

  // "drwxr-xr-x root/root 0 2026-12-15 21:38 ./usr/bin/"
  std::map<std::string, Entry> listed;
  std::istringstream lines(CommandOutput("dpkg-deb -c " + Quoted(*deb_)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Entry entry;
    std::string size, day, time, path;
    fields >> entry.mode >> entry.owner >> size >> day >> time >> path;
    EXPECT_EQ(entry.owner, "root/root") << line;
    const bool folder = entry.mode[0] == 'd';
    // Folders are listed for the files in them; only the empty state folder is a file of its own.
    if (folder && path != "./var/lib/kestreldisk/") {
      EXPECT_EQ(entry.mode, "drwxr-xr-x") << line;
      continue;
    }
    listed[path] = entry;
  }
  for (const auto& [path, mode] : expected) {
    const auto found = listed.find(path);
    if (found == listed.end()) {
      ADD_FAILURE() << "missing: " << path;
      continue;
    }
    EXPECT_EQ(found->second.mode, mode) << path;
  }
  for (const auto& [path, entry] : listed) EXPECT_TRUE(expected.count(path)) << "not expected: " << path;
}

TEST_F(DebianPackageTest, ControlFieldsAndVersionAgreeWithTheChangelog) {
  const auto field = [&](const char* name) {
    std::string value = CommandOutput("dpkg-deb -f " + Quoted(*deb_) + " " + name);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  EXPECT_EQ(field("Package"), "kestreldisk");
  EXPECT_EQ(field("Section"), "utils");
  EXPECT_EQ(field("Priority"), "optional");
  std::string architecture = CommandOutput("dpkg --print-architecture");
  EXPECT_EQ(field("Architecture") + "\n", architecture);
  EXPECT_TRUE(std::regex_search(field("Maintainer"), std::regex("^[^<>]+ <[^@<>]+@[^@<>]+>$"))) << field("Maintainer");
  // The package's version is the program's, and the first changelog entry names it.
  EXPECT_EQ(field("Version"), PingwellClientSingleton::kVersionText);
  const std::string changelog = CommandOutput("gzip -dc " + Quoted(Root() + "/usr/share/doc/kestreldisk/changelog.gz"));
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')).find("kestreldisk (" + field("Version") + ") "), 0u) << changelog;
  // The long description keeps its paragraphs.
  EXPECT_NE(field("Description").find("\n .\n"), std::string::npos) << field("Description");
}

// The package installed, reinstalled, removed and purged by dpkg in a throwaway root
// (dpkg --root, its maintainer scripts run outside it with DPKG_ROOT), with recording
// stand-ins of systemctl and deb-systemd-helper / -invoke first on PATH: an installation
// writes the default service.conf (root's, 0600) where there is none and keeps one that
// is there, enables the helper's socket and starts nothing; a removal keeps the service's
// folders, a purge removes them.
TEST_F(DebianPackageTest, InstallRemoveAndPurgeInAThrowawayRoot) {
  TempDir target("kddpkgroot");
  for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(target.File(folder));
  WriteWholeFile(target.File("var/lib/dpkg/status"), "");
  const std::string state = target.File("var/lib/kestreldisk");
  const std::string cache = target.File("var/cache/kestreldisk");
  TempDir bin("kdfakebin");
  const std::string calls = bin.File("calls");
  for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) {
    const std::string path = bin.File(tool);
    WriteWholeFile(path, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + Quoted(calls) + "\nexit 0\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat info {};
    ASSERT_EQ(stat(Control(script).c_str(), &info), 0) << script;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << script;
  }
  const std::string dpkg = "PATH=" + Quoted(bin.Path()) +
                           ":/usr/sbin:/usr/bin:/sbin:/bin dpkg --root=" + Quoted(target.Path()) +
                           " --force-script-chrootless --force-not-root --log=/dev/null ";
  const auto run = [&](const std::string& arguments) {
    const std::string output = CommandOutput(dpkg + arguments + " 2>&1; echo \"status $?\"");
    EXPECT_NE(output.find("status 0\n"), std::string::npos) << arguments << ":\n" << output;
  };
  run("-i " + Quoted(*deb_));
  EXPECT_TRUE(fs::exists(target.File("usr/bin/kestreldiskmonitor")));
  struct stat info {};
  ASSERT_EQ(lstat((state + "/service.conf").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, getuid());
  EXPECT_EQ(ReadWholeFile(state + "/service.conf"), ReadWholeFile(Root() + "/usr/share/kestreldisk/service.conf"));
  // Installed again (as an upgrade is), the administrator's file stays.
  WriteWholeFile(state + "/service.conf", "s3Host = storage.example.net\n");
  run("-i " + Quoted(*deb_));
  EXPECT_EQ(ReadWholeFile(state + "/service.conf"), "s3Host = storage.example.net\n");
  const std::string recorded = ReadWholeFile(calls);
  EXPECT_NE(recorded.find("deb-systemd-helper enable kestreldisk-helper.socket\n"), std::string::npos) << recorded;

  // What the service made while it ran.
  fs::create_directories(cache + "/server-cache");
  WriteWholeFile(cache + "/server-cache/vault.db", "x");
  WriteWholeFile(state + "/kestreldiskserver-settings.xml", "x");
  run("-r kestreldisk");
  EXPECT_FALSE(fs::exists(target.File("usr/bin/kestreldiskmonitor")));
  EXPECT_TRUE(fs::exists(state + "/service.conf"));
  EXPECT_TRUE(fs::exists(state + "/kestreldiskserver-settings.xml"));
  EXPECT_TRUE(fs::exists(cache + "/server-cache/vault.db"));
  run("-P kestreldisk");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(target.File("usr/share/kestreldisk")));
  // Removed, the socket is masked; purged, deb-systemd-helper forgets both units.
  const std::string removed = ReadWholeFile(calls).substr(recorded.size());
  EXPECT_NE(removed.find("deb-systemd-helper mask kestreldisk-helper.socket\n"), std::string::npos) << removed;
  EXPECT_NE(removed.find("deb-systemd-helper purge kestreldisk-helper.socket kestreldisk.service\n"), std::string::npos)
      << removed;
  const bool systemd = fs::is_directory("/run/systemd/system");
  EXPECT_EQ(recorded.find("systemctl --system daemon-reload\n") != std::string::npos, systemd) << recorded;
  for (const char* word : {"start", "restart", "reload-or", "--now"})
    EXPECT_EQ(recorded.find(word), std::string::npos) << word << " in\n" << recorded;
  // Also where this computer runs no systemd and the scripts call none of it: no line
  // (comments left out) starts a unit.
  const std::regex starts(R"((systemctl|deb-systemd-invoke).*( start| restart| try-restart| reload-or|--now))");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::istringstream lines(ReadWholeFile(Control(script)));
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(std::regex_search(line.substr(0, line.find('#')), starts)) << script << ": " << line;
  }
}

// The unit files' programs are in the package; the service's unit is the one the helper
// writes when it installs the service, with an [Install] section for "systemctl enable".
TEST_F(DebianPackageTest, UnitsStartProgramsOfThePackage) {
  const std::string units = Root() + "/lib/systemd/system/";
  for (const char* unit : {"kestreldisk.service", "kestreldisk-helper.service"}) {
    const std::string text = ReadWholeFile(units + unit);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("\nExecStart=(/[^ \n]+)"))) << unit;
    const std::string program = Root() + match[1].str();
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << unit << ": " << match[1];
  }
  EXPECT_EQ(
      ReadWholeFile(units + "kestreldisk.service"),
      std::string(
          LaunchWarden::UnitFileText("kestreldisk", "/usr/bin/kestreldiskmonitor", "/var/lib/kestreldisk").View()) +
          "\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_NE(ReadWholeFile(units + "kestreldisk-helper.socket").find("\nWantedBy=sockets.target\n"), std::string::npos);

  // The desktop entry starts the program on PATH and names an icon of the package.
  const std::string entry = ReadWholeFile(Root() + "/usr/share/applications/kestreldiskmonitor.desktop");
  EXPECT_NE(entry.find("\nExec=kestreldiskmonitor\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=kestreldiskmonitor\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(Root() + "/usr/share/icons/hicolor/48x48/apps/kestreldiskmonitor.png"));
}

// "cmake --install" under another prefix: the units go below it and start its programs.
TEST(CMakeInstallTest, AnotherPrefixHoldsUnitsThatStartItsPrograms) {
  TempDir destination("kdinstall");
  CommandOutput("DESTDIR=" + Quoted(destination.Path()) + " cmake --install " + Quoted(TestBinaryDir()) +
                " --prefix /opt/kd >/dev/null");
  const std::string units = destination.Path() + "/opt/kd/lib/systemd/system/";
  EXPECT_NE(ReadWholeFile(units + "kestreldisk.service").find("\nExecStart=/opt/kd/bin/kestreldiskmonitor --service\n"),
            std::string::npos);
  EXPECT_NE(ReadWholeFile(units + "kestreldisk-helper.service")
                .find("\nExecStart=/opt/kd/lib/kestreldisk/kestreldisk-helper\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(units + "kestreldisk-helper.socket"));
  EXPECT_EQ(access((destination.Path() + "/opt/kd/bin/kestreldiskmonitor").c_str(), X_OK), 0);
  EXPECT_EQ(access((destination.Path() + "/opt/kd/lib/kestreldisk/kestreldisk-helper").c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(destination.Path() + "/lib/systemd"));
}

// The unpacked program prints its usage and its version on standard output without a
// display (as over ssh) and ends with status 0; the manual page explains every switch of
// the usage text, and the usage text names every switch the page explains.
TEST_F(DebianPackageTest, UsageTextAndTheManualPageAgree) {
  const std::string program = Root() + "/usr/bin/kestreldiskmonitor";
  const auto standardOutput = [&](const std::string& option) {
    PeerProcess run;
    run.Launch({"/bin/sh", "-c", Quoted(program) + " " + option + " 2>/dev/null"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    const int status = run.Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << option << ": " << status << run.Output();
    return run.Output();
  };
  EXPECT_EQ(standardOutput("--version"),
            std::string("kestreldiskmonitor ") + PingwellClientSingleton::kVersionText + "\n");
  const std::string usage = standardOutput("--help");
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage: " + program + " [switches]");

  const std::string page = CommandOutput("gzip -dc " + Quoted(Root() + "/usr/share/man/man1/kestreldiskmonitor.1.gz"));
  // The page's switches: the names that open a paragraph of OPTIONS (".TP" then ".B",
  // ".BI" or ".BR" and the name, written with "\-").
  std::set<std::string> explained;
  const size_t begin = page.find("\n.SH OPTIONS\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string options = page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  const std::regex item(R"(\n\.TP\n\.B[IR]? ([^\n]+))");
  const std::regex escapedDash(R"(\\-)");
  const std::regex pageSwitch("-[-A-Za-z0-9]+");
  for (auto it = std::sregex_iterator(options.begin(), options.end(), item); it != std::sregex_iterator(); ++it) {
    const std::string line = std::regex_replace((*it)[1].str(), escapedDash, "-");
    for (auto name = std::sregex_iterator(line.begin(), line.end(), pageSwitch); name != std::sregex_iterator(); ++name)
      explained.insert(name->str());
  }
  std::set<std::string> listed;
  std::istringstream lines(usage.substr(usage.find('\n') + 1));
  const std::regex usageSwitch("(^| )(-[-A-Za-z0-9]+)");
  for (std::string line; std::getline(lines, line);)
    for (auto name = std::sregex_iterator(line.begin(), line.end(), usageSwitch); name != std::sregex_iterator();
         ++name)
      listed.insert((*name)[2].str());
  EXPECT_EQ(listed, explained);
  EXPECT_EQ(listed.size(), 13u);
}

// The package's default service.conf: one "# name = default" line for every setting
// the service takes, as the settings are defined in the program's sources and hosts.
struct DefaultSettings {
  std::map<std::string, std::string> defaults;  // "# name = value" lines
  std::map<std::string, std::string> active;    // "name = value" lines
};

DefaultSettings ReadDefaultSettings(const std::string& path) {
  DefaultSettings settings;
  std::istringstream lines(ReadWholeFile(path));
  const std::regex line(R"(^(# )?([A-Za-z][A-Za-z0-9]*) =(?: (.*))?$)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    (match[1].matched ? settings.defaults : settings.active)[match[2].str()] = match[3].str();
  }
  return settings;
}

// Every KestrelSetting defined in the sources of the service's program (the helper is a
// program of its own) with its default.
std::map<std::string, std::string> SettingsOfTheSources() {
  std::map<std::string, std::string> found;
  const std::regex definition(R"re(KestrelSetting\s+[A-Za-z_:]+\s*\(\s*"([A-Za-z0-9]+)"\s*,\s*"([^"]*)"\s*\))re");
  const std::set<std::string> others = {"tests", "fuzz", "bench", "tools", "helper", "docs", "scripts", "packaging"};
  for (const auto& top : fs::directory_iterator(TestSourceDir())) {
    const std::string folder = top.path().filename().string();
    if (!top.is_directory() || folder.starts_with(".") || folder.starts_with("build") || others.count(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string text = ReadWholeFile(entry.path().string());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), definition); it != std::sregex_iterator(); ++it)
        found[(*it)[1].str()] = (*it)[2].str();
    }
  }
  for (const auto& [name, value] : ServiceHostDefaults()) found[name] = value;
  return found;
}

// The default service.conf names every setting of the program with its default (the
// built-in keys without theirs), and the manual page and docs/status-file.md list the
// same names.
TEST_F(DebianPackageTest, DefaultServiceSettingsNameEverySettingAndTheDocumentsListThem) {
  const DefaultSettings table = ReadDefaultSettings(Root() + "/usr/share/kestreldisk/service.conf");
  const std::map<std::string, std::string> code = SettingsOfTheSources();
  const std::set<std::string> builtInKeys = {"settingsProtectionKey", "machineIDConstant", "notificationClientKey",
                                             "publishingKey"};
  for (const auto& [name, value] : code) {
    const auto row = table.defaults.find(name);
    if (row == table.defaults.end()) {
      ADD_FAILURE() << name << " is not in packaging/service.conf";
      continue;
    }
    EXPECT_EQ(row->second, builtInKeys.count(name) ? "" : value) << name;
  }
  for (const auto& [name, value] : table.defaults) EXPECT_TRUE(code.count(name)) << name << " is no setting";
  // The maker's services are off.
  const std::map<std::string, std::string> off = {
      {"backupReportHost", ""}, {"backupEventHost", ""}, {"updateCheck", "0"}, {"crashReports", "0"}};
  EXPECT_EQ(table.active, off);

  std::set<std::string> documented;
  const std::string document = ReadWholeFile(Root() + "/usr/share/doc/kestreldisk/docs/status-file.md");
  const std::regex row(R"(\n\| `([A-Za-z0-9]+)` \|)");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), row); it != std::sregex_iterator(); ++it)
    documented.insert((*it)[1].str());
  std::set<std::string> explained;
  const std::string page = CommandOutput("gzip -dc " + Quoted(Root() + "/usr/share/man/man1/kestreldiskmonitor.1.gz"));
  const std::regex item(R"(\n\.TP\n\.BR? ([A-Za-z0-9]+)(?: [^\n]*)?\n)");
  const size_t settings = page.find("\n.SH SERVICE SETTINGS\n");
  ASSERT_NE(settings, std::string::npos);
  const std::string section = page.substr(settings, page.find("\n.SH ", settings + 1) - settings);
  for (auto it = std::sregex_iterator(section.begin(), section.end(), item); it != std::sregex_iterator(); ++it)
    explained.insert((*it)[1].str());
  std::set<std::string> names;
  for (const auto& [name, value] : table.defaults) names.insert(name);
  EXPECT_EQ(documented, names);
  EXPECT_EQ(explained, names);
}

// What the README (as the package ships it) says of the installed program, checked
// against the package: the files it names in "Use it" are in the package, or written by
// its scripts or by the program; the units, the commands' package and manual page, and
// the desktop entry's name are the package's; the switches it names are in the program's
// usage; every setting it names is one of the package's service.conf; and the journal
// lines it quotes are the program's.
TEST_F(DebianPackageTest, TheReadmesClaimsHoldForThePackage) {
  // One line of text: quotes and paths may be broken across the README's lines.
  const std::string raw = ReadWholeFile(Root() + "/usr/share/doc/kestreldisk/README.md");
  ASSERT_FALSE(raw.empty());
  const auto section = [&](const std::string& title) {
    const size_t begin = raw.find("\n## " + title + "\n");
    EXPECT_NE(begin, std::string::npos) << title;
    if (begin == std::string::npos) return std::string();
    std::string text = raw.substr(begin, raw.find("\n## ", begin + 1) - begin);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  };
  const std::string use = section("Use it");
  const std::string program = ReadWholeFile(Root() + "/usr/bin/kestreldiskmonitor");
  const std::string scripts = ReadWholeFile(Control("postinst")) + ReadWholeFile(Control("postrm"));
  const auto each = [](const std::string& text, const std::string& pattern,
                       const std::function<void(std::smatch&)>& f) {
    const std::regex expression(pattern);
    int count = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
      std::smatch match = *it;
      f(match);
      count++;
    }
    return count;
  };

  // Files and folders.
  const int paths = each(use, R"((^|[^A-Za-z0-9_.-])(/(usr|lib|var)(/[A-Za-z0-9_.-]+)+))", [&](std::smatch& m) {
    const std::string path = m[2].str();
    if (fs::exists(Root() + path)) return;
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(m[3].str() == "var" &&
                (scripts.find(name) != std::string::npos || program.find(name) != std::string::npos))
        << path << " is neither in the package nor made by its scripts or the program";
  });
  EXPECT_GE(paths, 8);
  // Units, and the unit journalctl is asked about.
  const int units = each(use, R"(([a-z][a-z-]*\.(service|socket))\b)", [&](std::smatch& m) {
    EXPECT_TRUE(fs::exists(Root() + "/lib/systemd/system/" + m[1].str())) << m[1];
  });
  EXPECT_GE(units, 3);
  EXPECT_EQ(each(use, R"(journalctl -u ([a-z-]+))",
                 [&](std::smatch& m) {
                   EXPECT_TRUE(fs::exists(Root() + "/lib/systemd/system/" + m[1].str() + ".service")) << m[1];
                 }),
            1);
  // The package's name, its file's name and the manual page.
  std::string package = CommandOutput("dpkg-deb -f " + Quoted(*deb_) + " Package");
  package.erase(package.find_last_not_of('\n') + 1);
  EXPECT_GE(each(use, R"(apt (remove|purge) ([a-z0-9.+-]+))", [&](std::smatch& m) { EXPECT_EQ(m[2], package); }), 2);
  EXPECT_EQ(each(use, R"(apt install \./[^ ]*/([a-z0-9.+-]+)_\*\.deb)",
                 [&](std::smatch& m) {
                   EXPECT_EQ(m[1], package);
                   EXPECT_TRUE(fs::path(*deb_).filename().string().starts_with(package + "_")) << *deb_;
                 }),
            1);
  EXPECT_GE(each(use, R"(man ([a-z]+))",
                 [&](std::smatch& m) {
                   EXPECT_TRUE(fs::exists(Root() + "/usr/share/man/man1/" + m[1].str() + ".1.gz")) << m[1];
                 }),
            1);
  // The desktop entry.
  const std::string entry = ReadWholeFile(Root() + "/usr/share/applications/kestreldiskmonitor.desktop");
  EXPECT_EQ(
      each(use, R"re(desktop entry\s+"([^"]+)")re",
           [&](std::smatch& m) { EXPECT_NE(entry.find("\nName=" + m[1].str() + "\n"), std::string::npos) << m[1]; }),
      1);
  // The program's switches.
  PeerProcess help;
  help.Launch({"/bin/sh", "-c", Quoted(Root() + "/usr/bin/kestreldiskmonitor") + " --help 2>/dev/null"},
              {"DISPLAY=", "WAYLAND_DISPLAY="});
  help.Wait(60000);
  const std::string usage = help.Output();
  EXPECT_GE(each(use, "`(--[A-Za-z]+)`",
                 [&](std::smatch& m) { EXPECT_NE(usage.find(" " + m[1].str()), std::string::npos) << m[1]; }),
            1);
  // Settings, wherever the README names them: "name = value" in backquotes or on a line of
  // an example (commented out or not), and "`name` setting".
  const DefaultSettings table = ReadDefaultSettings(Root() + "/usr/share/kestreldisk/service.conf");
  std::set<std::string> named;
  std::istringstream lines(raw);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, std::regex(R"(    (# )?([A-Za-z][A-Za-z0-9]*) = .*)"))) named.insert(match[2]);
  }
  std::string all = raw;
  for (char& c : all)
    if (c == '\n') c = ' ';
  each(all, "`([A-Za-z][A-Za-z0-9]*) = [^`]*`", [&](std::smatch& m) { named.insert(m[1]); });
  each(all, "`([A-Za-z][A-Za-z0-9]*)` setting", [&](std::smatch& m) { named.insert(m[1]); });
  for (const std::string& name : named) EXPECT_TRUE(table.defaults.count(name)) << name << " is no setting";
  for (const char* name : {"onlineCheckURL", "s3Host", "s3Port", "s3UseHTTPS", "extraCABundle", "updateCheck"})
    EXPECT_TRUE(named.count(name)) << name;
  // The journal's lines it quotes.
  EXPECT_GE(each(all, R"re("(Online: [^"]+)")re",
                 [&](std::smatch& m) {
                   EXPECT_NE(program.find(m[1].str()), std::string::npos) << m[1] << " is not the program's";
                 }),
            2);
  EXPECT_EQ(each(all, R"re("Offline: <[^>]+> ([^"]+) ")re",
                 [&](std::smatch& m) {
                   EXPECT_NE(program.find("Offline: %s://%s%s " + m[1].str()), std::string::npos) << m[1];
                 }),
            1);
}

// The unpacked service, as the current user under a private root, takes every setting of
// the default service.conf, answers Ping on its port and stops on SIGTERM.
TEST_F(DebianPackageTest, UnpackedServiceAnswersPing) {
  TestRoot root;
  std::string conf;
  for (const auto& [name, value] : ReadDefaultSettings(Root() + "/usr/share/kestreldisk/service.conf").defaults)
    if (!value.empty()) conf += name + " = " + value + "\n";
  // Nothing leaves the computer.
  conf +=
      "onlineCheckURL = http://127.0.0.1:9\nwebServicesHost = 127.0.0.1:9\nnotificationHost = 127.0.0.1:9\n"
      "s3Host = 127.0.0.1\nbackendRelayServer = 127.0.0.1:9\nupdateCheck = 0\n";
  const std::string path(ServiceSettingsPath().View());
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, conf);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const int port = FreeLoopbackPort();
  PeerProcess service;
  service.Launch({Root() + "/usr/bin/kestreldiskmonitor", "--service", "--servicePort=" + std::to_string(port)});
  ASSERT_TRUE(Eventually([port] { return KDService::IsServiceRunning(port); })) << service.Output();
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status << service.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(KDService::IsServiceRunning(port));
}

}  // namespace
