// Application directories: the support folder is made private when missing and reported as a
// failure when it cannot be made; the other folders come from the standard locations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app_directories_plugin.h"
#include "channel_call.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;

// Points the generic data location at `dir` for one test.
class DataHome {
 public:
  explicit DataHome(const QString& dir) : old_(qgetenv("XDG_DATA_HOME")) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir));
  }
  ~DataHome() { qputenv("XDG_DATA_HOME", old_); }

 private:
  QByteArray old_;
};

class AppDirectoriesTest : public ::testing::Test {
 protected:
  AppDirectoriesTest() { registry.add(std::make_unique<AppDirectoriesPlugin>()); }
  MethodResult call(const std::string& method) {
    return callChannel(messenger, kAppDirectoriesChannel, method);
  }

  QTemporaryDir tmp;
  Messenger messenger;
  PluginRegistry registry{messenger};
};

TEST_F(AppDirectoriesTest, MakesTheSupportFolderPrivateWhenMissing) {
  DataHome home(tmp.filePath("share/deeper"));
  const QString expected = tmp.filePath("share/deeper/ostrel");
  EXPECT_EQ(call("getApplicationSupportDirectory"), testing::success(expected.toStdString()));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder is used as it is.
  ASSERT_EQ(::chmod(QFile::encodeName(expected).constData(), 0750), 0);
  EXPECT_EQ(call("getApplicationSupportDirectory"), testing::success(expected.toStdString()));
  ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(AppDirectoriesTest, ReportsASupportFolderThatCannotBeMade) {
  // A plain file where a folder must go; this fails for root too.
  QFile blocker(tmp.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  DataHome home(tmp.filePath("blocker/share"));
  EXPECT_EQ(call("getApplicationSupportDirectory"),
            testing::failure(
                "failed", "cannot create " + tmp.filePath("blocker/share/ostrel").toStdString()));
}

TEST_F(AppDirectoriesTest, AnswersTheStandardFolders) {
  EXPECT_EQ(call("getTemporaryDirectory"), testing::success(QDir::tempPath().toStdString()));
  for (const char* method : {"getDownloadsDirectory", "getApplicationDocumentsDirectory"}) {
    const MethodResult r = call(method);
    ASSERT_TRUE(std::holds_alternative<Value>(r)) << method;
    const Value& v = std::get<Value>(r);
    EXPECT_TRUE(v.isNull() ||
                (v.isString() && QDir::isAbsolutePath(QString::fromStdString(v.asString()))))
        << method;
  }
  EXPECT_EQ(call("getLibraryDirectory"), MethodResult(NotImplemented{}));
}

}  // namespace
}  // namespace karvo::toolkit::services
