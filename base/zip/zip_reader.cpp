#include "base/zip/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

namespace velumi::zip {
namespace {

// libarchive converts entry names to the charset of the current locale,
// which in the "C" locale of a service cannot hold a UTF-8 name. A UTF-8
// locale for this thread alone, while libarchive runs, keeps names whole
// without touching the process's locale.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8ThreadLocale() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

struct ZipReader::Impl {
  archive* handle = nullptr;
  bool no_entries = false;  // an archive of nothing but its end record
  ~Impl() {
    if (handle) archive_read_free(handle);
  }
  Error error(std::string_view what) const {
    const char* reason = archive_error_string(handle);
    return Error(std::string(what)).caused_by(reason ? reason : "unknown archive error");
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  // libarchive does not recognise an archive without entries (a bare
  // end-of-central-directory record), which any zip tool may write.
  static constexpr std::uint8_t kEndRecord[] = {'P', 'K', 5, 6};
  if (bytes.size() == 22 && std::equal(std::begin(kEndRecord), std::end(kEndRecord), bytes.begin()) &&
      bytes[10] == 0 && bytes[11] == 0) {
    impl->no_entries = true;
    return ZipReader(std::move(impl));
  }
  Utf8ThreadLocale locale;
  impl->handle = archive_read_new();
  if (!impl->handle) return fail("failed to start the archive reader");
  // The seekable reader goes by the central directory, as our writer and
  // every other zip tool mean an archive to be read.
  archive_read_support_format_zip_seekable(impl->handle);
  if (archive_read_open_memory(impl->handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(impl->error("failed to read zip archive"));
  return ZipReader(std::move(impl));
}

Result<std::optional<ZipEntryInfo>> ZipReader::next() {
  if (impl_->no_entries) return std::nullopt;
  Utf8ThreadLocale locale;
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(impl_->handle, &entry);
  if (status == ARCHIVE_EOF) return std::nullopt;
  if (status < ARCHIVE_WARN) return fail(impl_->error("failed to read zip entry"));
  ZipEntryInfo info;
  // Names flagged as UTF-8 come through the UTF-8 accessor when the
  // locale cannot show them; others come as their stored bytes.
  const char* name = archive_entry_pathname(entry);
  if (!name) name = archive_entry_pathname_utf8(entry);
  info.name = name ? name : "";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: info.type = ZipEntryType::file; break;
    case AE_IFDIR: info.type = ZipEntryType::directory; break;
    case AE_IFLNK: info.type = ZipEntryType::symlink; break;
    default: info.type = ZipEntryType::other; break;
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
    info.declared_size = static_cast<std::uint64_t>(archive_entry_size(entry));
  return info;
}

Result<std::size_t> ZipReader::read(std::span<std::uint8_t> buffer) {
  if (impl_->no_entries) return 0;
  Utf8ThreadLocale locale;
  la_ssize_t n = archive_read_data(impl_->handle, buffer.data(), buffer.size());
  if (n < 0) return fail(impl_->error("failed to read zip entry data"));
  return static_cast<std::size_t>(n);
}

}  // namespace velumi::zip
