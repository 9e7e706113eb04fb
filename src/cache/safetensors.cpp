/*
 * Opens a tensor file as a read-only memory mapping and hands out float views into it. The header
 * is parsed and its tensor entries checked once, on opening, so later lookups turn stored offsets
 * into pointers without further bounds checks. The object owns the mapping and the realigned
 * copies, so a view must not outlive it. After opening, only the list of copies changes, and a
 * mutex guards it.
 */
#include "cache/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "json/json.hpp"

namespace zentu::cache::safetensors {

namespace {

// Headers larger than this are refused: a real header is a few hundred KB.
constexpr std::uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;

// Bytes per element; 0 marks a dtype this reader does not know, which read_info turns into an
// error.
std::size_t dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// A negative or fractional number is refused, and out is left untouched on failure.
bool read_size(const json::Value& v, std::size_t& out) {
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::size_t>::max()) return false;
  out = static_cast<std::size_t>(n);
  return true;
}

util::Result<TensorInfo, std::string> read_info(const std::string& name, const json::Value& v, std::size_t data_size) {
  auto bad = [&](std::string_view why) {
    return util::unexpected("safetensors: tensor " + name + ": " + std::string(why));
  };
  if (!v.is_object()) return bad("entry is not an object");
  TensorInfo t;
  auto dt = v.find("dtype");
  auto shape = v.find("shape");
  auto offs = v.find("data_offsets");
  if (dt == v.end() || !dt->is_string()) return bad("missing dtype");
  if (shape == v.end() || !shape->is_array()) return bad("missing shape");
  if (offs == v.end() || !offs->is_array() || offs->size() != 2) return bad("missing data_offsets");
  t.dtype = dt->get<std::string>();
  const std::size_t elem = dtype_size(t.dtype);
  if (elem == 0) return bad("unknown dtype " + t.dtype);
  // Starts at 1, so an empty shape is a scalar of one element. Shape [2, 3] in F32 gives 6
  // elements and needs a range of exactly 24 bytes.
  std::size_t count = 1;
  for (const auto& d : *shape) {
    std::size_t n = 0;
    if (!read_size(d, n)) return bad("bad shape");
    // Dividing first catches a product that would wrap around. A zero dimension skips the division
    // and makes the count 0, which only an empty range matches.
    if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n) return bad("shape too large");
    count *= n;
    t.shape.push_back(n);
  }
  if (!read_size((*offs)[0], t.begin) || !read_size((*offs)[1], t.end)) return bad("bad data_offsets");
  // With begin no greater than end, checking end alone bounds both, and the subtraction below
  // cannot wrap.
  if (t.begin > t.end || t.end > data_size) return bad("data_offsets outside the file");
  if (count > std::numeric_limits<std::size_t>::max() / elem || count * elem != t.end - t.begin)
    return bad("data size does not match dtype and shape");
  return t;
}

}  // namespace

util::Result<std::shared_ptr<SafeTensors>, std::string> SafeTensors::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::unexpected("safetensors: cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return util::unexpected("safetensors: cannot stat " + path + ": " + std::strerror(e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The length field takes 8 bytes; this also keeps size - 8 below from wrapping.
  if (size < 8) {
    ::close(fd);
    return util::unexpected(std::string("safetensors: file too short"));
  }
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close, which may overwrite errno. The mapping stays valid without the descriptor.
  int map_errno = errno;
  ::close(fd);
  if (m == MAP_FAILED) return util::unexpected("safetensors: cannot map " + path + ": " + std::strerror(map_errno));

  // From here the object owns the mapping, so each error return below unmaps it through the
  // destructor.
  std::shared_ptr<SafeTensors> st_file(new SafeTensors());
  st_file->map_ = static_cast<const std::uint8_t*>(m);
  st_file->map_size_ = size;

  std::uint64_t header_len = 0;
  // Goes from the highest byte down: bytes 08 01 and six zeros give 1, then 1 * 256 + 8 = 264,
  // which puts the data section at byte 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | st_file->map_[i];
  if (header_len > kMaxHeaderBytes || header_len > size - 8)
    return util::unexpected(std::string("safetensors: header length out of range"));
  std::string_view header(reinterpret_cast<const char*>(st_file->map_ + 8), static_cast<std::size_t>(header_len));
  auto parsed = json::parse(header);
  if (!parsed) return util::unexpected("safetensors: bad header: " + parsed.error().to_string());
  if (!parsed.value().is_object()) return util::unexpected(std::string("safetensors: header is not an object"));
  st_file->data_ = st_file->map_ + 8 + header_len;
  const std::size_t data_size = size - 8 - static_cast<std::size_t>(header_len);
  for (const auto& [name, v] : parsed.value().items()) {
    if (name == "__metadata__") continue;
    auto info = read_info(name, v, data_size);
    if (!info) return util::unexpected(info.error());
    st_file->tensors_.emplace(name, std::move(info.value()));
  }
  return st_file;
}

SafeTensors::~SafeTensors() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
}

util::Result<F32Tensor, std::string> SafeTensors::f32(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return util::unexpected("safetensors: missing tensor " + name);
  const TensorInfo& t = it->second;
  if (t.dtype != "F32") return util::unexpected("safetensors: tensor " + name + " is " + t.dtype + ", not F32");
  F32Tensor out;
  out.shape = t.shape;
  const std::uint8_t* p = data_ + t.begin;
  const std::size_t n = (t.end - t.begin) / sizeof(float);
  static_assert(sizeof(float) == 4);
  // The mapping starts on a page boundary, so alignment follows from header length and offset: a
  // tensor at file byte 272 is used in place, one at 273 is copied.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) {
    out.data = reinterpret_cast<const float*>(p);
  } else {
    auto copy = std::make_unique<float[]>(n == 0 ? 1 : n);
    std::memcpy(copy.get(), p, n * sizeof(float));
    out.data = copy.get();
    std::lock_guard lock(copies_mu_);
    // Growing the vector moves only the owning pointers, not the arrays, so pointers handed out
    // earlier stay valid.
    copies_.push_back(std::move(copy));
  }
  return out;
}

}  // namespace zentu::cache::safetensors
