// The packer run as a program on the built executables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "site/content_archive.h"
#include "site/content_block.h"
#include "tests/support/site_archives.h"
#include "tools/site_packer.h"

namespace help {
namespace {

namespace fs = std::filesystem;

// The exit code stays -1 when no pipe could be opened or the command did not exit normally, a
// value that no test here expects.
struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Nothing is special to the shell inside single quotes except the quote itself, so that one closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word
// becomes '' and still counts as an argument.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Joins the words into one shell command. Each is quoted, so spaces in paths survive and nothing
// is expanded; the redirection added at the end is left unquoted for the shell to act on.
RunResult run(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += quoted(word) + " ";
  command += "2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reads to the end of the output before pclose, as a program with more to say than the pipe
  // holds would otherwise not get to finish. Appending by count keeps zero bytes, which the images
  // printed by the probe may contain.
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, got);
  }
  const int status = pclose(pipe);
  // WEXITSTATUS has a meaning only if the command exited by itself.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string readFile(const fs::path& path) {
  return packer::readWholeFile(path);
}

// Creates the folders above the file and replaces an earlier file. The stream is closed on return,
// so a packer started afterwards reads all the bytes.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Moves on by one character after a match, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Takes the link first and its target second, the reverse of create_symlink. The target is stored
// as written: a relative one is resolved from the link's own folder, and it need not exist, which
// the tests of dangling links rely on.
void makeLink(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// The archive in a packed file's block, inflated.
std::string packedArchive(const fs::path& packed) {
  const std::string image = readFile(packed);
  // Without a mark the offset is npos, and substr below throws instead of giving some other part
  // of the file.
  const std::size_t offset = image.find(packer::contentBlockMagic());
  return inflatePayload(
      extractBlockPayload(std::string_view(image).substr(offset, kContentBlockSize)));
}

// The archive's paths, one a line: what a failed comparison of two archives shows.
std::string pathsOf(std::string_view archive) {
  std::string out;
  for (const ContentEntry& entry : decodeContentArchive(archive)) {
    out += encodeUtf8(entry.path) + "\n";
  }
  return out;
}

// Takes permissions away from a path for as long as it lives.
class Withheld {
 public:
  // The old permissions are read before the new ones are set, so the destructor can put them back.
  Withheld(fs::path path, fs::perms left)
      : path_(std::move(path)), before_(fs::status(path_).permissions()) {
    fs::permissions(path_, left);
  }
  // Runs also when an assertion leaves the test early. A folder left without permissions could not
  // be emptied by SetUp in the next run.
  ~Withheld() { fs::permissions(path_, before_); }
  // A copy would give the permissions back as soon as it was destroyed, while the original still
  // counts on them being withheld.
  Withheld(const Withheld&) = delete;
  Withheld& operator=(const Withheld&) = delete;

 private:
  // Must stay declared above before_: members are initialised in this order, and before_ is read
  // through path_ because the constructor's parameter has been moved from by then.
  fs::path path_;
  fs::perms before_;
};

// Gives each test an empty folder of its own, named after the test. It is cleared at the start and
// not at the end, so the files of a failed run remain to be looked at.
class Packing : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::path(HELP_WORK_PATH) / test->name();
    fs::remove_all(work_);
    fs::create_directories(work_);
  }

  RunResult pack(const fs::path& viewer, const fs::path& site, const fs::path& output) {
    return run({HELP_PACKER_PATH, viewer.string(), site.string(), output.string()});
  }

  // Packs a site that must be refused: exit code 1, nothing on standard output, exactly
  // "pack-help-site: <message>" on standard error, and no output file, whole or partial.
  void expectRefused(const fs::path& site, const std::string& message) {
    const fs::path output = work_ / "refused";
    const std::string command = quoted(HELP_PACKER_PATH) + " " + quoted(HELP_VIEWER_PATH) + " " +
                                quoted(site.string()) + " " + quoted(output.string());
    // The order of the redirections matters: standard error goes to the pipe first, then standard
    // output alone is dropped. The other way round, both would be lost.
    const RunResult errors = run({"sh", "-c", command + " 2>&1 >/dev/null"});
    const RunResult both = pack(HELP_VIEWER_PATH, site, output);
    EXPECT_EQ(both.exitCode, 1) << both.output;
    EXPECT_EQ(errors.output, "pack-help-site: " + message + "\n");
    // The second run collects both outputs. If it shows no more than the first, nothing was
    // written to standard output.
    EXPECT_EQ(both.output, errors.output);
    EXPECT_FALSE(fs::exists(output));
    // A file of this name beside the output would be a partly written one left behind.
    EXPECT_FALSE(fs::exists(work_ / "refused.partial"));
  }

  // Packs the sample site into `viewer` and checks the packed file against the unpacked one:
  // the same bytes except the block's length field, payload and filler, which hold the site.
  void checkSamplePacking(const fs::path& viewer) {
    const fs::path packed = work_ / ("packed-" + viewer.filename().string());
    const RunResult result = pack(viewer, HELP_SAMPLE_SITE_PATH, packed);
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::string before = readFile(viewer);
    const std::string after = readFile(packed);
    const std::string magic = packer::contentBlockMagic();
    // The block is found by its mark, so a second occurrence would make the offset below
    // ambiguous, before packing or after it.
    EXPECT_EQ(occurrences(before, magic), 1u);
    EXPECT_EQ(occurrences(after, magic), 1u);
    // Packing overwrites a block of fixed size, so neither the file's length nor anything behind
    // the block may move.
    ASSERT_EQ(after.size(), before.size());
    const std::size_t offset = before.find(magic);
    ASSERT_EQ(after.find(magic), offset);
    // The changed range starts behind the mark, so the comparison of the first part covers the
    // mark as well.
    const std::size_t changedFrom = offset + kContentMagicSize;
    const std::size_t changedTo = offset + kContentBlockSize;
    EXPECT_EQ(std::string_view(after).substr(0, changedFrom),
              std::string_view(before).substr(0, changedFrom));
    EXPECT_TRUE(std::string_view(after).substr(changedTo) ==
                std::string_view(before).substr(changedTo));

    // The block as built, then as packed.
    const std::string_view builtBlock = std::string_view(before).substr(offset, kContentBlockSize);
    // The block is a 4-byte mark, a length of 20 digits and room for 1000000 bytes, 1000024 in
    // all. As built, the length claims the whole room and the room holds only '0' characters.
    EXPECT_EQ(builtBlock.substr(4, 20), "00000000000001000000");
    EXPECT_EQ(builtBlock.find_first_not_of('0', 24), std::string_view::npos);
    const std::string_view block = std::string_view(after).substr(offset, kContentBlockSize);
    const std::string_view field = block.substr(4, 20);
    EXPECT_TRUE(
        std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const std::string_view payload = extractBlockPayload(block);
    ASSERT_GT(payload.size(), 0u);
    // Behind the payload there may be nothing but filler. A payload that used the whole room would
    // leave an empty rest, which gives npos too.
    EXPECT_EQ(block.substr(24 + payload.size()).find_first_not_of('0'), std::string_view::npos);
    EXPECT_EQ(payload.substr(0, 2), "\x78\xDA");  // zlib header of the best compression level

    // The payload holds the sample folder's files, in sorted path order.
    const std::vector<ContentEntry> entries = decodeContentArchive(inflatePayload(payload));
    const std::vector<packer::SiteFileBytes> files = packer::readSiteFolder(HELP_SAMPLE_SITE_PATH);
    ASSERT_EQ(entries.size(), files.size());
    // Keeps the loop below from passing on an empty or nearly empty sample folder.
    ASSERT_GE(files.size(), 8u);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(entries[i].path, latin1Text(files[i].path)) << files[i].path;  // ASCII names
      EXPECT_EQ(entries[i].data.bytes(), files[i].bytes) << files[i].path;
      // The packer and this test both list the folder with readSiteFolder, so its bytes are also
      // held against each file read by its own path.
      EXPECT_EQ(files[i].bytes, readFile(fs::path(HELP_SAMPLE_SITE_PATH) / files[i].path));
    }
    EXPECT_EQ(files.front().path, "docs/packing.html");
    // The packed file has to stay executable wherever the viewer was.
    EXPECT_EQ(fs::status(packed).permissions(), fs::status(viewer).permissions());
  }

  fs::path work_;
};

TEST_F(Packing, SampleSiteIntoTheLinuxViewer) {
  checkSamplePacking(HELP_VIEWER_PATH);
}

TEST_F(Packing, SampleSiteIntoTheWindowsViewer) {
  if (!fs::exists(HELP_WINDOWS_VIEWER_PATH)) GTEST_SKIP() << "no Windows build here";
  checkSamplePacking(HELP_WINDOWS_VIEWER_PATH);
}

TEST_F(Packing, WindowsPackerUnderWineWritesTheSameBytes) {
  const fs::path windowsPacker =
      fs::path(HELP_WINDOWS_VIEWER_PATH).parent_path() / "pack-help-site.exe";
  if (!fs::exists(windowsPacker) || !fs::exists(HELP_WINDOWS_VIEWER_PATH)) {
    GTEST_SKIP() << "no Windows build here";
  }
  // The shell's own lookup exits with a nonzero status when there is no such command.
  if (run({"sh", "-c", "command -v wine"}).exitCode != 0) GTEST_SKIP() << "no wine here";
  // The native packer's result is the reference that both wine runs are compared with.
  ASSERT_EQ(pack(HELP_WINDOWS_VIEWER_PATH, HELP_SAMPLE_SITE_PATH, work_ / "native.exe").exitCode,
            0);
  fs::copy_file(HELP_WINDOWS_VIEWER_PATH, work_ / "in-place.exe");
  // Its own wine prefix, so it shares no wineserver with other tests.
  const std::string wine = "WINEDEBUG=-all WINEPREFIX=" + quoted((work_ / "prefix").string()) +
                           " timeout 100 wine " + quoted(windowsPacker.string()) + " ";
  const std::string site = quoted(HELP_SAMPLE_SITE_PATH) + " ";
  // The variable assignments in front of the command need a shell, so the paths are quoted once
  // for that shell, and run quotes the whole text again. A run that hangs is ended by timeout,
  // whose nonzero status fails the assertion.
  RunResult result = run({"sh", "-c",
                          wine + quoted(HELP_WINDOWS_VIEWER_PATH) + " " + site +
                              quoted((work_ / "wine.exe").string())});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(readFile(work_ / "wine.exe") == readFile(work_ / "native.exe"));
  // Replacing its input: the rename over an existing file works on Windows too.
  const std::string inPlace = quoted((work_ / "in-place.exe").string());
  // Viewer and output are the same path here, so the input has to be read completely before it is
  // replaced.
  result = run({"sh", "-c", wine + inPlace + " " + site + inPlace});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(readFile(work_ / "in-place.exe") == readFile(work_ / "native.exe"));
}

TEST_F(Packing, TheMarkOccursOnceInEachViewerAndNotInThePacker) {
  const std::string magic = packer::contentBlockMagic();
  // The packer locates the block by searching for the mark, so a viewer must contain it exactly
  // once.
  EXPECT_EQ(occurrences(readFile(HELP_VIEWER_PATH), magic), 1u);
  EXPECT_EQ(occurrences(readFile(HELP_PROBE_PATH), magic), 1u);
  // The packer searches for the mark, yet its own program must not contain it as one run of bytes.
  EXPECT_EQ(occurrences(readFile(HELP_PACKER_PATH), magic), 0u);
  if (fs::exists(HELP_WINDOWS_VIEWER_PATH)) {
    EXPECT_EQ(occurrences(readFile(HELP_WINDOWS_VIEWER_PATH), magic), 1u);
    const fs::path windowsPacker =
        fs::path(HELP_WINDOWS_VIEWER_PATH).parent_path() / "pack-help-site.exe";
    if (fs::exists(windowsPacker)) {
      EXPECT_EQ(occurrences(readFile(windowsPacker), magic), 0u);
    }
  }
}

TEST_F(Packing, SameFolderGivesTheSameBytesAndRepackingInPlaceWorks) {
  ASSERT_EQ(pack(HELP_VIEWER_PATH, HELP_SAMPLE_SITE_PATH, work_ / "first").exitCode, 0);
  ASSERT_EQ(pack(HELP_VIEWER_PATH, HELP_SAMPLE_SITE_PATH, work_ / "second").exitCode, 0);
  // The two outputs differ in name and time of writing, and neither may show in the bytes.
  EXPECT_TRUE(readFile(work_ / "first") == readFile(work_ / "second"));

  // Another site into a packed viewer, in place, then the sample again: back to the first.
  writeFile(work_ / "other/a.txt", "other site");
  fs::copy_file(work_ / "first", work_ / "in-place");
  // The mark survives packing, so a packed viewer can serve as input again.
  ASSERT_EQ(pack(work_ / "in-place", work_ / "other", work_ / "in-place").exitCode, 0);
  EXPECT_FALSE(readFile(work_ / "in-place") == readFile(work_ / "first"));
  ASSERT_EQ(pack(work_ / "in-place", HELP_SAMPLE_SITE_PATH, work_ / "in-place").exitCode, 0);
  // The small site's payload is shorter than the sample's, so the rest of the old payload must
  // have been turned back into filler in between. Otherwise the block would have been refused as
  // damaged, or these bytes would differ.
  EXPECT_TRUE(readFile(work_ / "in-place") == readFile(work_ / "first"));
  EXPECT_FALSE(fs::exists(work_ / "in-place.partial"));
}

TEST_F(Packing, TooLargeSiteIsRefusedAndNothingIsTouched) {
  std::mt19937 generator(4);
  // Random bytes do not compress, so 1100000 of them cannot fit in the block's 1000000 bytes, and
  // the fixed seed repeats the same case in each run.
  std::string noise(1'100'000, '\0');
  for (char& byte : noise) byte = static_cast<char>(generator() & 0xFF);
  writeFile(work_ / "big/noise.bin", noise);
  fs::copy_file(HELP_VIEWER_PATH, work_ / "viewer");
  writeFile(work_ / "existing-output", "an earlier output");
  const std::string viewerBytes = readFile(work_ / "viewer");

  // The output is in turn the input itself, another existing file and a new name. The first two
  // must keep their bytes and the third must not appear.
  for (const fs::path& output : {work_ / "viewer", work_ / "existing-output", work_ / "new"}) {
    const RunResult result = pack(work_ / "viewer", work_ / "big", output);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // Random bytes do not shrink: the excess is the compressed size minus the room.
    EXPECT_NE(result.output.find("bytes more than the block's room of 1000000 bytes"),
              std::string::npos)
        << result.output;
    // Skips the six characters of "takes "; stoul then reads digits up to the first character that
    // is none.
    const std::string excess = result.output.substr(result.output.find("takes ") + 6);
    // A number above 1100000 is the whole compressed size and not the part over the room, which
    // would be near 100000. It exceeds the input because zlib adds its own framing.
    EXPECT_GT(std::stoul(excess), 1'100'000u) << result.output;
  }
  EXPECT_TRUE(readFile(work_ / "viewer") == viewerBytes);
  EXPECT_EQ(readFile(work_ / "existing-output"), "an earlier output");
  EXPECT_FALSE(fs::exists(work_ / "new"));
  EXPECT_FALSE(fs::exists(work_ / "new.partial"));
  EXPECT_FALSE(fs::exists(work_ / "viewer.partial"));
}

TEST_F(Packing, ClearErrors) {
  writeFile(work_ / "site/index.html", "x");
  writeFile(work_ / "not-a-viewer", "no block in here");
  RunResult result = pack(work_ / "not-a-viewer", work_ / "site", work_ / "out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("no content block found"), std::string::npos) << result.output;

  // The mark at the very end: a block cut short.
  writeFile(work_ / "cut-short", "header" + packer::contentBlockMagic() + "000");
  // The 4 bytes of the mark and the three zeros make the 7 bytes that remain, where a whole block
  // takes 24 + 1000000.
  result = pack(work_ / "cut-short", work_ / "site", work_ / "out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("is cut short: 7 bytes remain of 1000024"), std::string::npos)
      << result.output;

  // A length field that is no number, and filler overwritten after a packed payload: blocks
  // that neither the build nor the packer left so.
  const std::string viewer = readFile(HELP_VIEWER_PATH);
  const std::size_t offset = viewer.find(packer::contentBlockMagic());
  std::string badLength = viewer;
  // The length field starts 4 bytes into the block, so this is its seventh digit.
  badLength[offset + 10] = 'x';
  writeFile(work_ / "bad-length", badLength);
  ASSERT_EQ(pack(HELP_VIEWER_PATH, work_ / "site", work_ / "packed").exitCode, 0);
  std::string badFiller = readFile(work_ / "packed");
  // Packing does not move the block, so the offset found in the viewer holds here too. The tiny
  // site leaves the end of the room unused, which makes the block's last byte filler.
  badFiller[offset + kContentBlockSize - 1] = 'x';
  writeFile(work_ / "bad-filler", badFiller);
  for (const char* damaged : {"bad-length", "bad-filler"}) {
    result = pack(work_ / damaged, work_ / "site", work_ / "out");
    EXPECT_EQ(result.exitCode, 1) << damaged;
    EXPECT_NE(result.output.find("is damaged"), std::string::npos) << result.output;
  }

  result = pack(HELP_VIEWER_PATH, work_ / "no-such-folder", work_ / "out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("cannot read the folder"), std::string::npos) << result.output;

  result = pack(work_ / "no-such-viewer", work_ / "site", work_ / "out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("cannot read the file"), std::string::npos) << result.output;

  // The packer does not create a missing output folder.
  result = pack(HELP_VIEWER_PATH, work_ / "site", work_ / "no-such-folder/out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("cannot write"), std::string::npos) << result.output;

  // Wrong usage has an exit code of its own, 2, apart from the 1 of a packing that failed.
  result = run({HELP_PACKER_PATH, "one", "two"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("usage: pack-help-site"), std::string::npos) << result.output;
  // The failed packings above that were given this output must not have left it behind.
  EXPECT_FALSE(fs::exists(work_ / "out"));
}

TEST_F(Packing, LinkedFoldersArePackedUnderTheLinksNames) {
  writeFile(work_ / "shared/page.html", "<p>shared page</p>");
  writeFile(work_ / "shared/sub/deep.txt", "deep");
  writeFile(work_ / "file.txt", "linked file");
  // Opening a FIFO for reading waits until somebody writes to it. A packer that opened this one
  // would hang, not fail.
  ASSERT_EQ(mkfifo((work_ / "pipe").c_str(), 0600), 0);
  const fs::path site = work_ / "site";
  writeFile(site / "index.html", "<p>index</p>");
  makeLink(site / "linkdir", "../shared");
  // The same folder linked twice, and a link into a linked folder, lead nowhere back: no loop.
  makeLink(site / "again", work_ / "shared");
  // Resolved from site/nested, this leads to site/linkdir/sub and so passes through another link
  // to reach shared/sub.
  makeLink(site / "nested/inner", "../linkdir/sub");
  makeLink(site / "linkfile", "../file.txt");
  // A FIFO through a link is left out, as one in the folder is, and never opened.
  makeLink(site / "pipe", "../pipe");

  const RunResult result = pack(HELP_VIEWER_PATH, site, work_ / "packed");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // Seven are the entries listed below: each file counts once for every name it is reached by, and
  // the FIFO is not counted.
  EXPECT_NE(result.output.find("packed 7 files"), std::string::npos) << result.output;
  const std::string archive = packedArchive(work_ / "packed");
  const std::string expected = packer::encodeContentArchive({
      {"again/page.html", "<p>shared page</p>"},
      {"again/sub/deep.txt", "deep"},
      {"index.html", "<p>index</p>"},
      {"linkdir/page.html", "<p>shared page</p>"},
      {"linkdir/sub/deep.txt", "deep"},
      {"linkfile", "linked file"},
      {"nested/inner/deep.txt", "deep"},
  });
  // The paths are compared first, as a list that can be read when it differs; the comparison of
  // the whole archives after it covers contents and lengths too.
  EXPECT_EQ(pathsOf(archive), pathsOf(expected));
  EXPECT_TRUE(archive == expected);
}

TEST_F(Packing, SiteWithoutLinksPacksToTheSameBytesAsBefore) {
  // Names whose byte order differs from the order of a walk, folder by folder: '-' and '0'
  // come either side of '/', capitals before small letters, UTF-8 after ASCII.
  const std::vector<packer::SiteFileBytes> files = {
      {"B.txt", "capital"},        {"a-b.txt", "dash"},
      {"a/b.txt", "in a"},         {"a/deeper/c.css", "p{}"},
      {"a/empty.txt", ""},         {"a0.txt", "zero"},
      {"caf\xC3\xA9.txt", "cafe"}, {"index.html", "<html><head></head></html>"},
  };
  const fs::path site = work_ / "site";
  for (const packer::SiteFileBytes& file : files) {
    // Goes through u8string so that the name's bytes are taken as UTF-8 and not in the system's
    // own narrow encoding.
    writeFile(site / fs::path(std::u8string(file.path.begin(), file.path.end())), file.bytes);
  }
  // The archive holds files only, so neither this folder nor the FIFO below adds an entry to the
  // expected ones.
  fs::create_directories(site / "empty-folder");
  ASSERT_EQ(mkfifo((site / "a/pipe").c_str(), 0600), 0);

  const RunResult result = pack(HELP_VIEWER_PATH, site, work_ / "packed");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The whole output: the viewer with its block filled from exactly these entries.
  std::string expected = readFile(HELP_VIEWER_PATH);
  const std::string content =
      packer::blockContent(packer::compressPayload(packer::encodeContentArchive(files)));
  // The content begins with the length field, so it goes in behind the mark. It replaces as many
  // bytes as it has, and the rest of the program keeps its place.
  expected.replace(packer::locateContentBlock(expected) + kContentMagicSize, content.size(),
                   content);
  const std::string packed = readFile(work_ / "packed");
  EXPECT_EQ(pathsOf(packedArchive(work_ / "packed")), pathsOf(packer::encodeContentArchive(files)));
  EXPECT_TRUE(packed == expected);
}

TEST_F(Packing, LinkLoopsAreRefusedByTheLinksName) {
  struct Loop {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // where, to what
    const char* message;                                     // with {} for the case's folder
  };
  // A relative target counts from the link's folder: "../.." in site/a/b is site, but in site/a it
  // is the folder above the site, so there the loop shows only on meeting site again below the
  // link. The last case closes through two links, and its message names the path as walked from
  // the site.
  const std::vector<Loop> loops = {
      {"its own folder",
       {{"site/a/self", "."}},
       "the link {}/site/a/self leads back to {}/site/a, a folder it is inside"},
      {"the site folder",
       {{"site/a/b/top", "../.."}},
       "the link {}/site/a/b/top leads back to {}/site, a folder it is inside"},
      {"the folder that holds the site",
       {{"site/a/up", "../.."}},
       "the link {}/site/a/up leads back to {}/site, a folder it is inside ({}/site/a/up/site is "
       "that folder again)"},
      {"through a link outside the site",
       {{"site/a/out", "../../outside"}, {"outside/back", "../site/a"}},
       "the link {}/site/a/out/back leads back to {}/site/a, a folder it is inside"},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    // Each case has its own folder, so the links of one cannot lead into another. The names
    // contain spaces, which the quoting in run keeps together.
    const fs::path folder = work_ / loop.name;
    writeFile(folder / "site/index.html", "x");
    writeFile(folder / "site/a/b/page.html", "y");
    fs::create_directories(folder / "outside");
    for (const auto& [at, target] : loop.links) makeLink(folder / at, target);
    std::string message = loop.message;
    // Replaces every {} with the case's folder. The search starts from the front each time, so the
    // folder's path must not contain {} itself, or the loop would not end.
    for (std::size_t at; (at = message.find("{}")) != std::string::npos;) {
      message.replace(at, 2, folder.string());
    }
    expectRefused(folder / "site", message + ": its contents would repeat without end");
  }
}

TEST_F(Packing, DanglingLinksAreRefusedByTheirNames) {
  writeFile(work_ / "site/index.html", "x");
  makeLink(work_ / "site/docs/gone.html", "missing.html");
  // The message gives the target as the link stores it, not resolved, followed by the system's own
  // words for the error.
  expectRefused(work_ / "site", "cannot follow the link " +
                                    (work_ / "site/docs/gone.html").string() +
                                    " to \"missing.html\": No such file or directory");

  // One that leads to itself, and one inside a linked folder, named by the path through it.
  writeFile(work_ / "looped/index.html", "x");
  // Following this link leads to the link itself, so the system gives up with a different error
  // than for a missing file.
  makeLink(work_ / "looped/self", "self");
  expectRefused(work_ / "looped", "cannot follow the link " + (work_ / "looped/self").string() +
                                      " to \"self\": Too many levels of symbolic links");
  writeFile(work_ / "linked/index.html", "x");
  // Makes the dangling link reachable as linked/shared/gone. The message must use that name and
  // not the link's real place in the folder shared.
  makeLink(work_ / "linked/shared", "../shared");
  makeLink(work_ / "shared/gone", "/no/such/file");
  expectRefused(work_ / "linked", "cannot follow the link " +
                                      (work_ / "linked/shared/gone").string() +
                                      " to \"/no/such/file\": No such file or directory");
}

TEST_F(Packing, UnreadableEntriesAreRefusedByTheirNames) {
  // Root reads and lists whatever the permissions say, so there is nothing to refuse.
  writeFile(work_ / "probe", "x");
  {
    // Withholds the permissions for this scope only; they are back when the block ends, also when
    // the test is skipped inside it.
    const Withheld withheld(work_ / "probe", fs::perms::none);
    if (std::ifstream(work_ / "probe").is_open()) {
      GTEST_SKIP() << "this user reads files whatever their permissions (root?): run the test "
                      "as another user to check unreadable entries";
    }
  }
  struct Case {
    const char* entry;
    fs::perms left;
    std::string message;  // after the site folder's path
  };
  // On a folder, reading without the execute permission allows listing the names but not looking
  // at what they stand for.
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const std::vector<Case> cases = {
      {"secret.html", fs::perms::none, "cannot read the file {}/secret.html"},
      {"private", fs::perms::none, "cannot read the folder {}/private: Permission denied"},
      // Listed, but its entries cannot be looked at.
      {"locked", readOnly, "cannot read {}/locked/page.html: Permission denied"},
  };
  for (const Case& unreadable : cases) {
    SCOPED_TRACE(unreadable.entry);
    // All the sites hold the same files and differ only in the entry that is withheld, so the
    // message can come from that entry alone.
    const fs::path site = work_ / (std::string("site-") + unreadable.entry);
    writeFile(site / "index.html", "x");
    writeFile(site / "secret.html", "y");
    writeFile(site / "private/page.html", "z");
    writeFile(site / "locked/page.html", "z");
    std::string message = unreadable.message;
    message.replace(message.find("{}"), 2, site.string());
    // Set only after all files are written, and kept until expectRefused has run the packer twice;
    // the permissions return at the end of each turn of the loop.
    const Withheld withheld(site / unreadable.entry, unreadable.left);
    expectRefused(site, message);
  }
}

TEST_F(Packing, PackedProgramReadsItsBlockAtRunTime) {
  // As built, the block holds no zlib stream.
  RunResult result = run({HELP_PROBE_PATH});
  EXPECT_EQ(result.exitCode, 2);
  // The unpacked block claims 1000000 bytes of payload, all of them '0', and those fail the check
  // of the zlib header.
  EXPECT_EQ(result.output, "failure: incorrect header check\n");

  const fs::path probe = work_ / "probe";
  ASSERT_EQ(pack(HELP_PROBE_PATH, HELP_SAMPLE_SITE_PATH, probe).exitCode, 0);
  const fs::path site = HELP_SAMPLE_SITE_PATH;
  for (const char* path : {"index.html", "images/book.png", "guide/index.htm"}) {
    std::vector<std::string> words{probe.string()};
    // The probe takes one argument for each segment of a path, so "images/book.png" is passed as
    // "images" and "book.png".
    for (const auto& part : fs::path(path)) words.push_back(part.string());
    result = run(words);
    EXPECT_EQ(result.exitCode, 0) << path;
    // The collected output includes standard error, so the probe must print the file's bytes and
    // nothing else.
    EXPECT_TRUE(result.output == readFile(site / path)) << path;
  }
  result = run({probe.string()});
  // Without arguments the probe lists the root folder, with a slash behind the names of folders.
  EXPECT_EQ(result.output, "folder: docs/ guide/ images/ index.html script.js style.css\n");
  // The empty last segment asks for the folder docs itself. It reaches the probe as an argument
  // because quoted turns it into ''.
  result = run({probe.string(), "docs", ""});
  EXPECT_EQ(result.output, "folder: packing.html setup.html\n");
  // A path that is not in the site exits with 3, apart from the 2 of a block that cannot be read.
  EXPECT_EQ(run({probe.string(), "missing"}).exitCode, 3);

  // Each part of the block is read from the file: a damaged length field fails, and a site
  // with an entry "/" fails every lookup.
  std::string damaged = readFile(probe);
  // Puts 20 spaces over the length field, which follows the 4 bytes of the mark, and leaves the
  // payload as it was.
  damaged.replace(damaged.find(packer::contentBlockMagic()) + 4, 20, std::string(20, ' '));
  writeFile(work_ / "damaged", damaged);
  // A file made by writeFile is not executable, so the copy needs its permissions set before it
  // can be run.
  fs::permissions(work_ / "damaged", fs::perms::owner_all);
  result = run({(work_ / "damaged").string(), "index.html"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("corrupted"), std::string::npos) << result.output;

  std::string rootEntry = readFile(probe);
  const std::string content =
      packer::blockContent(packer::compressPayload(test::archiveWithRootEntry()));
  // The new content brings its own length field, payload and filler, so it starts right behind the
  // 4 bytes of the mark.
  rootEntry.replace(rootEntry.find(packer::contentBlockMagic()) + 4, content.size(), content);
  writeFile(work_ / "root-entry", rootEntry);
  fs::permissions(work_ / "root-entry", fs::perms::owner_all);
  for (const char* path : {"index.html", "", "missing"}) {
    result = run({(work_ / "root-entry").string(), path});
    // Even "missing" exits with 2 here and not with 3 as above: the bad entry is reported before
    // the lookup can have a result.
    EXPECT_EQ(result.exitCode, 2) << path;
    EXPECT_NE(result.output.find("names no file"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace help
