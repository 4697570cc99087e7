// Stream reading, running programs and directory creation.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/cmd.h"
#include "vexec.h"
#include "test_util.h"

namespace {

class TempDir : public ScratchDirTest {
 protected:
  static bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(TempDir, MkdirP) {
  const std::string p = dir_ + "/x/y/";
  EXPECT_EQ(mkdir_p(p.c_str()), 0);
  EXPECT_TRUE(is_dir(dir_ + "/x"));
  EXPECT_TRUE(is_dir(dir_ + "/x/y"));
  EXPECT_EQ(mkdir_p(p.c_str()), 0);  // again: fine
  EXPECT_EQ(mkdir_p_fmt("%s/%s/%d", dir_.c_str(), "z", 3), 0);
  EXPECT_TRUE(is_dir(dir_ + "/z/3"));
  EXPECT_EQ(mkdir_p(nullptr), -1);

  // A file in the way.
  const std::string file = dir_ + "/f";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(mkdir_p((file + "/sub").c_str()), -1);
}

TEST_F(TempDir, MkdirPRefusesALongPath) {
  // 255 characters are created; one more would have to be cut and is refused.
  std::string p = dir_ + "/";
  while (p.size() < 255) p += 'a';
  EXPECT_EQ(mkdir_p(p.c_str()), 0);
  EXPECT_TRUE(is_dir(p));
  const std::string longer = p + "b";
  EXPECT_EQ(mkdir_p(longer.c_str()), -1);
  EXPECT_FALSE(is_dir(longer));
  std::string huge(CMD_TEXT_MAX, 'a');
  EXPECT_EQ(mkdir_p_fmt("%s", huge.c_str()), -1);
}

TEST_F(TempDir, StreamReadAll) {
  const std::string file = dir_ + "/data";
  std::string content;
  for (int i = 0; i < 3000; i++) content += static_cast<char>('a' + i % 26);
  content[100] = '\0';  // binary content is kept whole
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  f = fopen(file.c_str(), "r");
  size_t len = 0;
  char *text = stream_read_all(f, &len);
  fclose(f);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, content.size());
  EXPECT_EQ(memcmp(text, content.data(), len), 0);
  EXPECT_EQ(text[len], '\0');
  free(text);
  EXPECT_EQ(stream_read_all(nullptr, &len), nullptr);
}

TEST(CmdRun, ReadsOutputWithoutAShell) {
  // The argument reaches the program as one word: no shell sees it.
  char prog[] = "/bin/echo", arg[] = "a; echo injected $(id)";
  char *argv[] = {prog, arg, nullptr};
  size_t len = 0;
  int status = -9;
  char *out = cmd_run_read(argv, 5, &len, &status);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a; echo injected $(id)\n");
  EXPECT_EQ(len, strlen(out));
  EXPECT_EQ(status, 0);
  free(out);

  char missing[] = "/nonexistent/program";
  char *argv2[] = {missing, nullptr};
  // A program that does not exist is not started: no output, and the status
  // says so.
  EXPECT_EQ(cmd_run_read(argv2, 5, &len, &status), nullptr);
  EXPECT_EQ(status, V_EXEC_ERROR);
  char sleep_prog[] = "/bin/sleep", five[] = "5";
  char *argv3[] = {sleep_prog, five, nullptr};
  EXPECT_EQ(cmd_run_read(argv3, 1, &len, &status), nullptr);
  EXPECT_EQ(cmd_run_read(nullptr, 1, &len, &status), nullptr);
}

}  // namespace
