// The updater against a loopback feed: what a check offers, the download's
// events and size bound, and the installation into a folder holding a
// stand-in executable.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <archive_entry.h>

#include "shell/tests/update_site.h"

namespace velumi::shell::testing {
namespace {

// Events become text so that a failed comparison prints something readable. A progress event
// leaves out its length, since the size of a chunk depends on how the data arrives; the download
// test adds the lengths up instead.
std::string event_text(const UpdateEvent& e) {
  switch (e.kind) {
    case UpdateEvent::Kind::started:
      return "Started " + (e.content_length ? std::to_string(*e.content_length) : std::string("none"));
    case UpdateEvent::Kind::progress:
      return "Progress";
    // With no default case, a compiler that checks switches over enumerations can point out a kind
    // added later; this one leaves through the return below.
    case UpdateEvent::Kind::finished:
      break;
  }
  return "Finished";
}

// The running version is 0.61.2. The same version, an older one and its own pre-release
// 0.61.2-rc.1 are not offered, while 0.62.0-rc.1 is, because a pre-release of a later version
// still orders above it.
TEST(Updater, ACheckOffersOnlyANewerVersion) {
  struct Case {
    const char* feed_version;
    bool offered;
  };
  for (const Case& c : {Case{"0.61.2", false}, Case{"0.61.1", false}, Case{"0.61.2-rc.1", false},
                        Case{"0.61.10", true}, Case{"0.62.0-rc.1", true}, Case{"1.0.0", true}}) {
    SCOPED_TRACE(c.feed_version);
    UpdateSite site;
    // Neither the package nor its signature is real. The offered rows still succeed, which shows
    // that a check judges the version and leaves the signature to later steps.
    site.offer(c.feed_version, "package", "c2ln");
    auto offer = site.updater()->check();
    ASSERT_TRUE(offer) << offer.error().to_string();
    // A check that finds nothing newer succeeds with an empty offer, so the error and the missing
    // offer are asserted apart.
    ASSERT_EQ(offer->has_value(), c.offered);
    if (c.offered) { EXPECT_EQ((*offer)->version, c.feed_version); }
    EXPECT_EQ(site.server.count("GET", "/velumi.tar.gz"), 0u) << "a check downloads nothing";
  }
}

TEST(Updater, AFailedCheckSaysWhy) {
  UpdateSite site;
  site.server.on("GET", "/stall.json", [](const FakeRequest&, FakeResponse& r) { r.stall(); });
  site.server.on("GET", "/huge.json", [](const FakeRequest&, FakeResponse& r) {
    // The declared 5000000 bytes exceed the bound of 1048576 and no body follows. The refusal must
    // therefore come from the head, or the row would end with the time-out's message instead.
    r.send_head(200, {{"Content-Length", "5000000"}});
    r.stall();
  });
  struct Case {
    const char* name;
    std::string feed_url;
    std::string error;
    // Tells whether the loopback server should see a request. The first two rows must fail without
    // one reaching it.
    bool sends = true;
  };
  // The loopback addresses are plain http too and get past the https rule, unlike `example.org`.
  // Nothing is offered on this site, so `/latest.json` has no handler and answers 404.
  const Case cases[] = {
      {"no feed in this build", "", "no update feed is configured in this build", false},
      {"feed over plain http", "http://example.org/latest.json",
       "the update feed's address `http://example.org/latest.json` must use https", false},
      {"feed missing", site.server.url() + "/latest.json",
       "failed to check for updates: `" + site.server.url() + "/latest.json` answered 404"},
      {"feed stalls", site.server.url() + "/stall.json",
       "failed to check for updates: no reply from `" + site.server.url() + "/stall.json` within 300 ms"},
      {"feed too large", site.server.url() + "/huge.json",
       "failed to check for updates: the feed is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one server, so its log is emptied for the last line of the loop to see this
    // row's requests alone.
    site.server.clear_log();
    UpdaterSettings settings{c.feed_url, site.key.public_key_text(), kRunningVersion, site.executable};
    // The updater is built by hand because the feed address varies and the wait for a reply is cut
    // to 300 ms. That keeps the stalled row short, and the same figure appears in its expected
    // message.
    Updater updater(settings, std::make_shared<runtime::HttpClient>(
                                  runtime::HttpSettings{std::chrono::seconds(5), std::chrono::milliseconds(300), 0},
                                  runtime::HttpClientOptions{}));
    auto offer = updater.check();
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().to_string(), c.error);
    EXPECT_EQ(site.server.requests().empty(), !c.sends);
  }
}

TEST(Updater, DownloadReportsStartedThenEachChunkThenFinished) {
  struct Case {
    const char* name;
    bool declares_length;
  };
  for (const Case& c : {Case{"with a length", true}, Case{"chunked, no length", false}}) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    const std::string package = velumi::testing::make_tar_gz({{"velumi", velumi::testing::pattern_bytes(0, 700'000)}});
    site.offer("0.62.0", package, site.key.signature_text(package));
    // A second handler for the same path takes the place of the one that `offer` set, so the same
    // bytes now come without a declared length.
    if (!c.declares_length) {
      site.server.on("GET", "/velumi.tar.gz", [&](const FakeRequest&, FakeResponse& r) {
        r.send_head(200, {{"Transfer-Encoding", "chunked"}});
        // The last slice may be shorter, as `substr` stops at the end of the text: 250'000 bytes
        // would go out as 100'000, 100'000 and 50'000.
        for (std::size_t at = 0; at < package.size(); at += 100'000) r.write_chunk(package.substr(at, 100'000));
        r.end_chunks();
      });
    }
    auto updater = site.updater();
    // The check must come first and on the same updater, because a download accepts only a version
    // that this updater was offered.
    ASSERT_TRUE(updater->check());
    std::vector<UpdateEvent> events;
    auto downloaded = updater->download("0.62.0", [&](const UpdateEvent& e) { events.push_back(e); });
    ASSERT_TRUE(downloaded) << downloaded.error().to_string();
    // Three is the least a download can report: the start, one chunk and the end. It also makes
    // sure that the first and last events exist before they are read.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(event_text(events.front()),
              c.declares_length ? "Started " + std::to_string(package.size()) : std::string("Started none"));
    EXPECT_EQ(event_text(events.back()), "Finished");
    std::uint64_t sum = 0;
    // The loop leaves out the first and last events. How many chunks there are is not fixed, so
    // only the kind of each and their sum are checked.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(event_text(events[i]), "Progress");
      sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, package.size());
    // Downloaded is not installed.
    EXPECT_EQ(file_text(site.executable), kOldExecutable);
  }
}

TEST(Updater, APackageOverTheBoundIsRefused) {
  UpdateSite site;
  // The offer is there for the check to succeed; its package handler is replaced below before
  // anything is downloaded.
  site.offer("0.62.0", "unused", "c2ln");
  // Declared too large: refused from the head; the body never comes, and
  // waiting for it would take the read time-out of a minute.
  site.server.on("GET", "/velumi.tar.gz", [](const FakeRequest&, FakeResponse& r) {
    // This is 2 GiB, twice the 1073741824 bytes allowed.
    r.send_head(200, {{"Content-Length", "2147483648"}});
    r.stall();
  });
  std::vector<UpdateEvent> events;
  auto updater = site.updater({std::chrono::seconds(5), std::chrono::seconds(60), 0});
  ASSERT_TRUE(updater->check());
  auto declared = updater->download("0.62.0", [&](const UpdateEvent& e) { events.push_back(e); });
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().to_string(),
            "failed to download the update: the update package is 2147483648 bytes, more than the 1073741824 bytes "
            "allowed");
  // The size is judged before the download is announced, so a refused package doesn't even report
  // its start.
  EXPECT_TRUE(events.empty());

  // Undeclared, and larger than the bound once it arrives.
  site.server.on("GET", "/velumi.tar.gz", [](const FakeRequest&, FakeResponse& r) {
    r.send_head(200, {{"Transfer-Encoding", "chunked"}});
    // Of the 1600 bytes sent, 400 and 800 are within the bound of 1000, and the third chunk brings
    // the count to 1200. The message names that figure, so the download stops there and doesn't
    // count the fourth.
    for (int i = 0; i < 4; ++i) r.write_chunk(std::string(400, 'x'));
    r.end_chunks();
  });
  // The last argument lowers the bound on the package to 1000 bytes, so that a few small chunks
  // can pass it.
  auto small = site.updater({std::chrono::seconds(5), std::chrono::seconds(60), 0}, 1000);
  ASSERT_TRUE(small->check());
  auto actual = small->download("0.62.0", [](const UpdateEvent&) {});
  ASSERT_FALSE(actual);
  EXPECT_EQ(actual.error().to_string().rfind("failed to download the update: the update package is 1200 bytes, more "
                                             "than the 1000 bytes allowed"),
            0u)
      << actual.error().to_string();
  EXPECT_EQ(site.dir.entries(), std::vector<std::string>{"velumi"}) << "the partial download is left behind";
}

TEST(Updater, DownloadsOnlyWhatACheckOffered) {
  UpdateSite site;
  site.offer("0.62.0", "package", "c2ln");
  auto updater = site.updater();
  // The feed does offer this version, but this updater has not checked yet and so knows of no
  // offer.
  auto unchecked = updater->download("0.62.0", [](const UpdateEvent&) {});
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().to_string(), "no update to version `0.62.0` was offered: check for updates first");
  ASSERT_TRUE(updater->check());
  // After the check the version must still match the offer. No request for the package goes out in
  // either case, as the count below shows.
  EXPECT_FALSE(updater->download("9.9.9", [](const UpdateEvent&) {}));
  EXPECT_EQ(site.server.count("GET", "/velumi.tar.gz"), 0u);
  // The refused downloads leave nothing behind that an installation could use.
  auto nothing = updater->install();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "no update was downloaded");
}

TEST(Updater, InstallReplacesTheExecutableOnlyWithASignedPackage) {
  const std::string fresh = "#!/bin/sh\necho the new version\n";
  // The package gives its executable mode 0644, unlike the 0750 set on the old file below, so the
  // permissions found at the end can't have come from the package.
  const std::string good = velumi::testing::make_tar_gz({{"velumi", fresh, 0644}});
  std::string tampered = good;
  // The signature covers the compressed bytes, so the changed bit must be reported as a mismatch,
  // before any complaint about a damaged archive.
  tampered[tampered.size() / 2] ^= 0x10;
  const std::string garbage = "this is no gzip stream";
  const std::string no_executable = velumi::testing::make_tar_gz({{"README", "hello"}});
  struct Case {
    const char* name;
    std::string served;
    // The signature is made over these bytes and not over the served ones. Where the two differ,
    // the package was changed after signing; where they are equal, a refusal must have another
    // cause.
    std::string signed_bytes;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"signed package", good, good, ""},
      {"one bit changed after signing", tampered, good,
       "the update's signature does not match: the package was changed or damaged after it was signed"},
      {"signed, but not a gzip tar", garbage, garbage, "failed to unpack the update package: "},
      {"signed, without the executable", no_executable, no_executable,
       "failed to unpack the update package: it holds no `velumi`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    ASSERT_EQ(::chmod(site.executable.c_str(), 0750), 0);
    site.offer("0.62.0", c.served, site.key.signature_text(c.signed_bytes));
    auto updater = site.updater();
    ASSERT_TRUE(updater->check());
    auto installed = updater->download("0.62.0", [](const UpdateEvent&) {});
    // Holds the result of the first step that failed, so a row doesn't care whether the download
    // or the installation refused the package.
    if (installed) installed = updater->install();
    // Nothing is left beside the executable either way.
    EXPECT_EQ(site.dir.entries(), std::vector<std::string>{"velumi"});
    if (!c.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().to_string().rfind(c.error, 0), 0u) << installed.error().to_string();
      // A refused package must leave the old executable's content as it was.
      EXPECT_EQ(file_text(site.executable), kOldExecutable);
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(file_text(site.executable), fresh);
    struct stat info {};
    ASSERT_EQ(::stat(site.executable.c_str(), &info), 0);
    // The mode also carries the type of the file, so the mask keeps only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0750u) << "the old file's permissions are kept";
  }
}

// Offers `package`, signed, then downloads and installs it.
Result<void> install_signed(UpdateSite& site, const std::string& package,
                            std::uint64_t max_unpacked_bytes = kMaxUnpackedUpdateBytes) {
  // The signature fits the package, so any refusal the callers see comes from the unpacking and
  // not from the signature check.
  site.offer("0.62.0", package, site.key.signature_text(package));
  auto updater = site.updater({std::chrono::seconds(5), std::chrono::seconds(30), 0}, kMaxUpdatePackageBytes,
                              max_unpacked_bytes);
  // A check without an offer is no error here; the download that follows then refuses the version.
  if (auto offer = updater->check(); !offer) return fail(offer.error());
  VELUMI_TRY(updater->download("0.62.0", [](const UpdateEvent&) {}));
  return updater->install();
}

// The package's `velumi` is installed only when it is a plain file: an
// entry of that name that is a link, a device or a pipe refuses the
// package, whatever else it holds.
TEST(Updater, InstallsOnlyAPlainFile) {
  using velumi::testing::PackageEntry;
  const std::string fresh = "#!/bin/sh\necho the new version\n";
  const std::string refused = "failed to unpack the update package: its `velumi` entry ";
  struct Case {
    const char* name;
    std::vector<PackageEntry> entries;
    std::string error;  // empty: installed
  };
  // The name is matched on the last part of the path and without regard to case: `bin/velumi` is
  // installed, and the link `bin/VELUMI` refuses the package even though a plain `velumi` comes
  // before it. The folder entry `bin` is passed over.
  const Case cases[] = {
      {"a plain file", {{"velumi", fresh}}, ""},
      {"a plain file in a folder", {{"bin", "", 0755, AE_IFDIR}, {"bin/velumi", fresh}}, ""},
      {"a symbolic link out of the package", {{"velumi", "", 0777, AE_IFLNK, "/bin/sh"}},
       refused + "`velumi` is a symbolic link, not a plain file"},
      {"a symbolic link to another entry", {{"tool", fresh}, {"velumi", "", 0777, AE_IFLNK, "tool"}},
       refused + "`velumi` is a symbolic link, not a plain file"},
      {"a hard link to another entry", {{"tool", fresh}, {"velumi", "", 0755, AE_IFREG, "", "tool"}},
       refused + "`velumi` is a hard link, not a plain file"},
      {"a character device", {{"velumi", "", 0666, AE_IFCHR}}, refused + "`velumi` is a device, not a plain file"},
      {"a block device", {{"velumi", "", 0666, AE_IFBLK}}, refused + "`velumi` is a device, not a plain file"},
      {"a named pipe", {{"velumi", "", 0666, AE_IFIFO}}, refused + "`velumi` is a named pipe, not a plain file"},
      {"a link deeper than a plain file", {{"velumi", fresh}, {"bin/VELUMI", "", 0777, AE_IFLNK, "/bin/sh"}},
       refused + "`bin/VELUMI` is a symbolic link, not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    auto installed = install_signed(site, velumi::testing::make_tar_gz(c.entries));
    EXPECT_EQ(site.dir.entries(), std::vector<std::string>{"velumi"});
    if (!c.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().to_string(), c.error);
      EXPECT_EQ(file_text(site.executable), kOldExecutable);
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(file_text(site.executable), fresh);
    // Reading the file would follow a link and show the right content, so the kind of the file is
    // checked by itself.
    EXPECT_FALSE(fs::is_symlink(site.executable));
  }
}

// Unpacking is bounded, also for entries it skips: a signed package is
// trusted to be what its maker built, not to be small.
TEST(Updater, APackageThatUnpacksPastTheBoundIsRefused) {
  using velumi::testing::PackageEntry;
  // 256 times 1024 is 262144, the figure in the expected message.
  constexpr std::uint64_t kBound = 256 * 1024;
  const std::string zeros(1 << 20, '\0');  // deflates to about a kilobyte
  struct Case {
    const char* name;
    std::vector<PackageEntry> entries;
    std::string error;  // empty: installed
  };
  const std::string too_large = "failed to unpack the update package: it unpacks to more than 262144 bytes";
  const Case cases[] = {
      {"within the bound", {{"velumi", std::string(100'000, 'x')}}, ""},
      {"an executable past the bound", {{"velumi", zeros}}, too_large},
      {"a skipped entry past the bound", {{"padding", zeros}, {"velumi", "#!/bin/sh\n"}}, too_large},
      {"many entries past the bound", [] {
         // The lambda is called on the spot, so that the row can build its list with a loop.
         std::vector<PackageEntry> many;
         // The files are empty, but a tar archive spends a header of 512 bytes on each. 1000 of
         // them make at least 512000 bytes, past the bound of 262144, so the bound must count the
         // archive's own bytes and not just file contents.
         for (int i = 0; i < 1000; ++i) many.push_back({"f" + std::to_string(i), ""});
         many.push_back({"velumi", "#!/bin/sh\n"});
         return many;
       }(),
       too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    const std::string package = velumi::testing::make_tar_gz(c.entries);
    // The compressed package is smaller than the bound, so what is refused can only be its
    // unpacked size.
    ASSERT_LT(package.size(), kBound);
    auto installed = install_signed(site, package, kBound);
    EXPECT_EQ(site.dir.entries(), std::vector<std::string>{"velumi"});
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << installed.error().to_string();
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), c.error);
    EXPECT_EQ(file_text(site.executable), kOldExecutable);
  }
}

// What is installed is what was checked: between the download and the
// installation there is no file beside the executable that another
// program could swap, and writing another package there changes nothing.
TEST(Updater, APackageSwappedAfterItsCheckIsNotInstalled) {
  const std::string fresh = "#!/bin/sh\necho the new version\n";
  const std::string good = velumi::testing::make_tar_gz({{"velumi", fresh}});
  // This is a well-formed package with an executable of its own. If the installation read it, the
  // planted script would end up in place and the last comparison would fail.
  const std::string evil = velumi::testing::make_tar_gz({{"velumi", "#!/bin/sh\necho planted\n"}});
  UpdateSite site;
  site.offer("0.62.0", good, site.key.signature_text(good));
  auto updater = site.updater();
  ASSERT_TRUE(updater->check());
  ASSERT_TRUE(updater->download("0.62.0", [](const UpdateEvent&) {}));
  // Every file beside the executable is swapped, in place and by a rename.
  for (const auto& entry : fs::directory_iterator(site.dir.path())) {
    if (entry.path() == site.executable) continue;
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the next step. Writing in place reaches a file that is already open, while the rename below
    // puts a different file under the same name; the two cover both ways of swapping.
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << evil;
    const fs::path swap = entry.path().string() + ".swap";
    std::ofstream(swap, std::ios::binary) << evil;
    fs::rename(swap, entry.path());
  }
  // When the folder holds only the executable, the loop above has nothing to swap. This line
  // states that condition outright, and the installation then has to work without any such file.
  EXPECT_EQ(site.dir.entries(), std::vector<std::string>{"velumi"}) << "the checked package has a name to swap";
  auto installed = updater->install();
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(file_text(site.executable), fresh);
}

// Runs `work` as a user without the right to write the folder: root may
// write anywhere, so as root it runs in a child process as "nobody".
std::string run_unprivileged(const std::function<std::string()>& work) {
  // Without root's rights the folder's permissions already apply, so no child process is needed.
  if (::geteuid() != 0) return work();
  const passwd* nobody = ::getpwnam("nobody");
  // Trouble in the set-up comes back as text. It differs from what the callers expect, so the test
  // fails with the reason instead of passing without having run.
  if (nobody == nullptr) return "no user `nobody`";
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The child starts with a copy of the parent's memory, so `work` can use an updater prepared
  // before. What it changes there is lost to the parent, and only the text sent through the pipe
  // returns. The child leaves by `_exit`, which runs no destructors, so it doesn't clean up the
  // parent's scratch folder.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group must change first, because a process that has given up root may no longer change
    // it. `work` runs only if both calls succeed.
    std::string result = ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 ? work() : "setuid failed";
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  // The read returns 0 once every writing end is closed, which is why the parent closes its own
  // copy first. Reading comes before the wait, or a child with more text than the pipe holds would
  // block while the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

TEST(Updater, AFolderTheUserCannotWriteGivesAClearError) {
  UpdateSite site;
  const std::string package = velumi::testing::make_tar_gz({{"velumi", "#!/bin/sh\n"}});
  site.offer("0.62.0", package, site.key.signature_text(package));
  auto updater = site.updater();
  // The check runs while the folder is still writable, so the failure below belongs to the
  // download alone.
  ASSERT_TRUE(updater->check());
  // Readable and searchable by everyone, writable by nobody but root.
  fs::permissions(site.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // The owner loses the right as well, because in a run without root the owner is the very user
  // under test.
  fs::permissions(site.dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  const std::string expected = "Velumi is installed in a folder you cannot write: `" + site.dir.path().string() +
                               "`: Permission denied";
  std::string outcome = run_unprivileged([&] {
    auto downloaded = updater->download("0.62.0", [](const UpdateEvent&) {});
    return downloaded ? std::string("downloaded") : downloaded.error().to_string();
  });
  EXPECT_EQ(outcome, expected);
  // The server lives in the parent process, so its count also covers requests made by the child.
  EXPECT_EQ(site.server.count("GET", "/velumi.tar.gz"), 0u) << "downloaded before finding the folder unwritable";

  // The folder turns read-only between the download and the installation.
  fs::permissions(site.dir.path(), fs::perms::owner_write, fs::perm_options::add);
  // This download runs in the parent with the folder writable again, and the child below inherits
  // its result when it is forked.
  ASSERT_TRUE(updater->download("0.62.0", [](const UpdateEvent&) {}));
  fs::permissions(site.dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  outcome = run_unprivileged([&] {
    auto installed = updater->install();
    return installed ? std::string("installed") : installed.error().to_string();
  });
  // The right is given back before the scratch folder is removed, since deleting its files needs
  // write access to it.
  fs::permissions(site.dir.path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(outcome, expected);
  EXPECT_EQ(file_text(site.executable), kOldExecutable);
}

}  // namespace
}  // namespace velumi::shell::testing
