/*
 * Serves tensors by name from one safetensors file or from several. The ways of opening a single
 * file meet in from_mapped, which has the header parsed, keeps it with the bytes and indexes the
 * names; fetch then makes a tensor over those bytes. A set of files is searched in the order
 * given, so the first file holding a name supplies it.
 */
#include "ml/common/weights/safetensors_file.h"

#include "ml/common/weights/tensor_bytes.h"

namespace velumi::ml {

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto bytes = MappedBytes::map_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("failed to open safetensors `{}`", path.string())));
  return with_context(from_mapped(std::move(*bytes)), fmt::format("failed to open safetensors `{}`", path.string()));
}

Result<SafetensorsFile> SafetensorsFile::from_bytes(std::vector<std::uint8_t> bytes) {
  return from_mapped(MappedBytes::from_vector(std::move(bytes)));
}

Result<SafetensorsFile> SafetensorsFile::from_static_bytes(std::span<const std::uint8_t> bytes) {
  return from_mapped(MappedBytes::borrow_static(bytes));
}

Result<SafetensorsFile> SafetensorsFile::from_mapped(MappedBytes bytes) {
  SafetensorsHeaderParse parse = parse_safetensors_header(bytes.bytes());
  if (!parse.header) return fail(Error(std::move(parse.error)));
  SafetensorsFile file;
  file.bytes_ = std::move(bytes);
  file.header_ = std::move(*parse.header);
  // Maps each name to a position in header_.tensors, not to a pointer, so the index does not
  // depend on where the entries are stored.
  for (std::size_t i = 0; i < file.header_.tensors.size(); ++i) file.index_.emplace(file.header_.tensors[i].name, i);
  return file;
}

const SafetensorsEntry* SafetensorsFile::entry(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &header_.tensors[it->second];
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> names;
  names.reserve(header_.tensors.size());
  for (const auto& t : header_.tensors) names.push_back(t.name);
  return names;
}

Result<at::Tensor> SafetensorsFile::fetch(const std::string& name, const Shape* expected) const {
  const SafetensorsEntry* e = entry(name);
  if (e == nullptr) return fail(missing_tensor_error(name));
  // A null expected shape skips the comparison.
  if (expected != nullptr && *expected != e->shape) return fail(shape_mismatch_error(name, *expected, e->shape));
  // An entry's begin counts from the data section: with data_start 128 and begin 64, the tensor
  // starts at byte 192 of the file.
  return tensor_over_bytes(bytes_, header_.data_start + e->begin, e->dtype, e->shape, name);
}

Result<SafetensorsFiles> SafetensorsFiles::open(const std::vector<std::filesystem::path>& paths) {
  SafetensorsFiles files;
  for (const auto& path : paths) files.files_.push_back(VELUMI_TRY_VALUE(SafetensorsFile::open(path)));
  return files;
}

bool SafetensorsFiles::contains(std::string_view name) const {
  for (const auto& f : files_)
    if (f.contains(name)) return true;
  return false;
}

// A name held by two files is listed twice, although fetch uses only the first.
std::vector<std::string> SafetensorsFiles::names() const {
  std::vector<std::string> names;
  for (const auto& f : files_)
    for (auto& n : f.names()) names.push_back(std::move(n));
  return names;
}

Result<at::Tensor> SafetensorsFiles::fetch(const std::string& name, const Shape* expected) const {
  // The first file with the name settles the result; if its shape does not match, later files are
  // not tried.
  for (const auto& f : files_)
    if (f.contains(name)) return f.fetch(name, expected);
  return fail(missing_tensor_error(name));
}

}  // namespace velumi::ml
