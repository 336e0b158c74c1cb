// The TOML writer: whatever text it is given reads back unchanged, here and
// in Python's tomllib.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/toml/parser.h"
#include "base/toml/writer.h"

namespace velumi::toml {
namespace {

TEST(TomlWriter, StringsAndKeysReadBackUnchanged) {
  const std::string texts[] = {
      "plain",
      "",
      "C:\\Users\\me",
      "say \"hi\"",
      "it's \"both\" \\",
      "tab\there\nnew line\r\x01\x1f\x7f",
      "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
      "'''",
      "\"\"\"",
  };
  Writer w;
  w.table("table with space");
  // Keys are numbered by position, and both read-backs rebuild them as k0, k1 and so on, so the
  // order of the array ties each key to its text.
  for (std::size_t i = 0; i < std::size(texts); ++i) w.string(fmt::format("k{}", i), texts[i]);
  // Must be written as one quoted key: left bare, the dot would nest "key" inside a table "dotted"
  // and the lookup below would find nothing.
  w.string("dotted.key", "x");
  w.string("", "empty key");
  // The largest unsigned 64-bit value, beyond the signed range, hence the as_u64() check.
  w.unsigned_integer("big", 18446744073709551615u);
  w.integer("neg", -5);
  w.boolean("yes", true);
  // Opens a new table, so anything meant for "table with space" has to be written before it.
  w.array_table("list");
  w.raw("empty", "[]");
  std::string text = w.take();

  auto parsed = parse(text);
  ASSERT_TRUE(parsed) << render(parsed.error(), text) << text;
  const Table& table = *parsed->find("table with space")->as_table();
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(*table.find(fmt::format("k{}", i))->as_string(), texts[i]) << text;
  EXPECT_EQ(*table.find("dotted.key")->as_string(), "x");
  EXPECT_EQ(*table.find("")->as_string(), "empty key");
  EXPECT_EQ(table.find("big")->as_integer()->as_u64(), 18446744073709551615u);
  EXPECT_EQ(parsed->find("list")->as_array()->size(), 1u);

  // The same file through Python's reader.
  auto file = std::filesystem::temp_directory_path() / fmt::format("velumi-toml-writer-{}.toml", getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << text;
  // Uses single quotes only, because the command wraps the script in double quotes.
  std::string script =
      "import sys,tomllib; d=tomllib.load(open(sys.argv[1],'rb'))['table with space']; "
      "print(all(d['k%d'%i]==t for i,t in enumerate(sys.argv[2:])), d['big'], d['']=='empty key')";
  std::string command = fmt::format("/usr/bin/python3 -c \"{}\" {}", script, file.string());
  for (const std::string& t : texts) {
    std::string quoted = "'";
    // The shell has no escape inside single quotes, so a quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : t) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[1024];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(out, "True 18446744073709551615 True\n") << text;
}

}  // namespace
}  // namespace velumi::toml
