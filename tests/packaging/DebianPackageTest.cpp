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
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper/LaunchWarden.h"
#include "link/host/KDService.h"
#include "net/PingwellClientSingleton.h"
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
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')).find("kestreldisk (" + field("Version") + ") "), 0u)
      << changelog;
  // The long description keeps its paragraphs.
  EXPECT_NE(field("Description").find("\n .\n"), std::string::npos) << field("Description");
}

// The maintainer scripts with recording stand-ins of systemctl and deb-systemd-helper /
// -invoke first on PATH: an installation enables the helper's socket and starts nothing.
TEST_F(DebianPackageTest, MaintainerScriptsEnableTheHelpersSocketAndStartNothing) {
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
  const std::string path = "PATH=" + Quoted(bin.Path()) + ":/usr/bin:/bin ";
  CommandOutput(path + "sh " + Quoted(Control("postinst")) + " configure");
  CommandOutput(path + "sh " + Quoted(Control("prerm")) + " upgrade");
  const std::string recorded = ReadWholeFile(calls);
  EXPECT_NE(recorded.find("deb-systemd-helper enable kestreldisk-helper.socket\n"), std::string::npos) << recorded;
  // Removed, the socket is masked; purged, deb-systemd-helper forgets both units.
  CommandOutput(path + "sh " + Quoted(Control("postrm")) + " remove");
  CommandOutput(path + "sh " + Quoted(Control("postrm")) + " purge");
  const std::string removed = ReadWholeFile(calls).substr(recorded.size());
  EXPECT_NE(removed.find("deb-systemd-helper mask kestreldisk-helper.socket\n"), std::string::npos) << removed;
  EXPECT_NE(removed.find("deb-systemd-helper purge kestreldisk-helper.socket kestreldisk.service\n"),
            std::string::npos)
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
  EXPECT_EQ(ReadWholeFile(units + "kestreldisk.service"),
            std::string(LaunchWarden::UnitFileText("kestreldisk", "/usr/bin/kestreldiskmonitor", "/var/lib/kestreldisk")
                            .View()) +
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

// The unpacked program prints its usage without a display (as over ssh), and the manual
// page explains every switch of it.
TEST_F(DebianPackageTest, UsageTextAndTheManualPageAgree) {
  const std::string program = Root() + "/usr/bin/kestreldiskmonitor";
  PeerProcess help;
  help.Launch({program, "--help"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  const int status = help.Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << status << help.Output();
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string usage = help.Output();
  EXPECT_EQ(usage,
            "Usage: " + program +
                " [switches]\n --standalone\n --service\n --servicePort=<n>\n"
                " --startbackup <job name or GUID>\n --startbackups\n --exitdelay <minutes>\n --exit\n");

  const std::string page =
      CommandOutput("gzip -dc " + Quoted(Root() + "/usr/share/man/man1/kestreldiskmonitor.1.gz"));
  std::istringstream lines(usage);
  std::string line;
  std::getline(lines, line);  // "Usage: ..."
  int switches = 0;
  while (std::getline(lines, line)) {
    // " --servicePort=<n>" is "\-\-servicePort=" in the page.
    std::string name = line.substr(1, line.find_first_of(" =<", 1) - 1);
    name = std::regex_replace(name, std::regex("-"), "\\-");
    bool explained = false;
    for (const char* macro : {"\n.B ", "\n.BI ", "\n.BR "})
      for (const char* end : {"\n", " ", "="}) explained = explained || page.find(macro + name + end) != std::string::npos;
    EXPECT_TRUE(explained) << name << " is not explained";
    switches++;
  }
  EXPECT_EQ(switches, 7);
}

// The unpacked service, as the current user under a private root, answers Ping on its
// port and stops on SIGTERM.
TEST_F(DebianPackageTest, UnpackedServiceAnswersPing) {
  TestRoot root;
  const int port = FreeLoopbackPort();
  PeerProcess service;
  service.Launch({Root() + "/usr/bin/kestreldiskmonitor", "--service", "--servicePort=" + std::to_string(port)});
  ASSERT_TRUE(Eventually([port] { return KDService::IsServiceRunning(port); }, std::chrono::seconds(60)))
      << service.Output();
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int status = service.Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status << service.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(KDService::IsServiceRunning(port));
}

}  // namespace
