// The configuration file in the user's home: modes, exclusive creation past a planted link,
// short writes, and the folder rule.
#include "user_config_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace karvo::engine {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link shows its own mode and not its target's. A failed call gives 0xFFFF, which
// no mode masked with 07777 can equal.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}
// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class UserConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvo-user-config-XXXXXX";
    base_ = ::mkdtemp(pattern);
    // Only base_ exists at first; the three levels below it are left for the code under test or
    // the single test to create.
    dir_ = base_ + "/a/b/ostrel";
    // With a fixed mask of 022 a plainly created folder would get 0755, so a 0700 seen later must
    // come from the code under test. The mask belongs to the whole process, hence its return in
    // TearDown.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(base_);
  }
  std::string base_;
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(UserConfigFileTest, WritesExactlyWithPrivateModesAndRemoves) {
  const UserConfigFile file(dir_);
  const std::string config = "{\"log\":{}}\u00e9";
  const std::string path = file.write(config);
  EXPECT_EQ(path, dir_ + "/config.json");
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_EQ(read(path), config);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(base_ + "/a"), 0700u);  // missing parents are private too
  file.remove();
  EXPECT_FALSE(fs::exists(path));
  file.remove();  // nothing there: still fine
}

TEST_F(UserConfigFileTest, TightensAnExistingFolder) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  (void)UserConfigFile(dir_).write("{}");
  // Creating the folder with the right mode is not enough: one that is already there with 0755
  // must be narrowed as well.
  EXPECT_EQ(modeOf(dir_), 0700u);
}

TEST_F(UserConfigFileTest, PlantedLinkIsReplacedAndItsTargetUntouched) {
  fs::create_directories(dir_);
  const std::string target = base_ + "/target";
  std::ofstream(target) << "original";
  fs::create_symlink(target, dir_ + "/config.json");
  const std::string path = UserConfigFile(dir_).write("new");
  // symlink_status does not follow links. A plain status would report the target, a regular file
  // too, and pass with the link still in place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(read(target), "original");
}

TEST_F(UserConfigFileTest, ShortWritesAndFailingSinks) {
  // Ten bytes per call still write everything.
  const UserConfigFile trickle(dir_, [](int fd, const char* b, size_t n) {
    return ::write(fd, b, std::min<size_t>(n, 10));
  });
  // 105 bytes at 10 a call take eleven calls, the last with 5. A writer that stopped after the
  // first would leave only 10.
  const std::string config(105, 'c');
  EXPECT_EQ(read(trickle.write(config)), config);

  struct Case {
    const char* name;
    ssize_t result;
    int err;
    std::string text;
  };
  // A result of 0 sets no errno, so its text has to come from the writer itself; -1 carries the
  // system's text for ENOSPC.
  const Case cases[] = {
      {"nothing written", 0, 0, "no bytes written"},
      {"disk full", -1, ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    const UserConfigFile failing(dir_, [&](int, const char*, size_t) {
      errno = c.err;
      return c.result;
    });
    try {
      (void)failing.write("{}");
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const UserConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "write " + dir_ + "/config.json: " + c.text) << c.name;
    }
    // The first case starts with the file that the trickle write left here, so a failed write must
    // leave neither a partial file nor the earlier one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/config.json"))) << c.name;
  }
}

TEST_F(UserConfigFileTest, RemoveFailureNamesThePath) {
  fs::create_directories(dir_ + "/config.json");  // a folder where the file goes
  // The inner folder keeps the outer one from being empty, so a removal that accepts empty folders
  // fails too.
  fs::create_directories(dir_ + "/config.json/inside");
  try {
    UserConfigFile(dir_).remove();
    ADD_FAILURE() << "no failure";
  } catch (const UserConfigError& e) {
    // rfind from position 0 matches only at the start, which leaves the system's reason after the
    // colon open.
    EXPECT_EQ(std::string(e.what()).rfind("remove " + dir_ + "/config.json: ", 0), 0u) << e.what();
  }
}

TEST(UserConfigDirectoryTest, XdgDataHomeOnlyInsideTheHome) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The expected home comes from the user database, not from the HOME variable.
  const std::string home = pw->pw_dir;
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, home + "/.local/share/ostrel"},
      {"", home + "/.local/share/ostrel"},
      {"relative/data", home + "/.local/share/ostrel"},
      {"/tmp/elsewhere", home + "/.local/share/ostrel"},
      {"/", home + "/.local/share/ostrel"},
  };
  for (const Case& c : cases) {
    // setenv takes no null value, and unset is a different case from empty, so it needs its own
    // branch.
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(userConfigDirectory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  // Only a folder strictly below the home is accepted, and the ostrel folder is then added to it.
  EXPECT_EQ(userConfigDirectory(), home + "/data/ostrel");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);  // the home itself is not inside it
  EXPECT_EQ(userConfigDirectory(), home + "/.local/share/ostrel");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace karvo::engine
