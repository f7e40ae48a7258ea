#include "decode.h"

#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "i18n.h"

namespace truvello {

namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// A zip archive names its entries in the central directory at its end, and
// in a header before each entry's data.
fileKind zipKind(std::string_view content) {
  // The first entry's name starts 30 bytes in; an archive that is only an
  // end record is shorter than that.
  if (content.size() > 30 && content.substr(30).starts_with("mimetypeapplication/vnd.oasis.opendocument.spreadsheet")) {
    return fileKind::spreadsheet;
  }
  constexpr size_t look = 1 << 20;
  const std::string_view tail = content.size() > look ? content.substr(content.size() - look) : content;
  if (contains(tail, "xl/workbook.xml")) return fileKind::workbook;
  return fileKind::zip;
}

}  // namespace

fileKind sniffKind(std::string_view content) {
  if (content.starts_with("\x1F\x8B")) return fileKind::gzip;
  if (content.starts_with("PK\x03\x04") || content.starts_with("PK\x05\x06")) return zipKind(content);
  if (content.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return fileKind::legacyOffice;
  if (content.starts_with("%PDF-")) return fileKind::pdf;
  // UTF-16 text holds NUL bytes; it begins with its byte-order mark.
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF")) return fileKind::text;
  // A text list may hold a stray NUL or control byte in a cell; a binary
  // file holds many.
  const std::string_view head = content.substr(0, 4096);
  if (head.find('\0') == std::string_view::npos) return fileKind::text;
  const auto controls = std::count_if(head.begin(), head.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
  });
  return static_cast<size_t>(controls) * 20 > head.size() ? fileKind::binary : fileKind::text;
}

std::string_view kindName(fileKind kind) {
  switch (kind) {
    case fileKind::text:
    case fileKind::gzip:
    case fileKind::workbook:
      return {};
    case fileKind::zip:
      return "kind_zip";
    case fileKind::spreadsheet:
      return "kind_ods";
    case fileKind::legacyOffice:
      return "kind_legacy_office";
    case fileKind::pdf:
      return "kind_pdf";
    case fileKind::binary:
      return "kind_binary";
  }
  return {};
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Lists are mostly ASCII: eight bytes at a time while they are.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

largeString windows1252ToUTF8(std::string_view s) {
  // 0x80 to 0x9F; 0 where the code page keeps the byte's own value.
  static constexpr char16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  largeString out;
  size_t extra = 0;
  for (char c : s) extra += static_cast<unsigned char>(c) >= 0x80 ? 2 : 0;
  out.reserve(s.size() + extra);
  utf8proc_uint8_t buf[4];
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    const char32_t cp = b < 0xA0 && high[b - 0x80] != 0 ? high[b - 0x80] : b;
    const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

struct gzipInflater::impl {
  std::string path;
  std::string_view content;
  z_stream z{};
  size_t inLeft = 0;  // input not yet given to z
  bool ended = false;
  ~impl() { inflateEnd(&z); }
};

gzipInflater::gzipInflater(std::string path, std::string_view content) : p_(std::make_unique<impl>()) {
  p_->path = std::move(path);
  p_->content = content;
  // 15 + 16: a gzip header and trailer around the deflate data.
  if (inflateInit2(&p_->z, 15 + 16) != Z_OK) {
    p_.reset();
    throw std::bad_alloc();
  }
  p_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  p_->inLeft = content.size();
}

gzipInflater::~gzipInflater() = default;

size_t gzipInflater::sizeGuess() const {
  const std::string_view content = p_->content;
  if (content.size() < 18) return 0;
  uint32_t size = 0;
  std::memcpy(&size, content.data() + content.size() - 4, 4);
  const uint64_t guess = uint64_t{size};
  return guess <= uint64_t{content.size()} * 1032 ? static_cast<size_t>(guess) : 0;
}

Result<size_t> gzipInflater::inflate(std::span<char> room) {
  impl& m = *p_;
  z_stream& z = m.z;
  if (m.ended || room.empty()) return 0;
  auto bad = [&](const Error& why) { return fail(messageError("gz_bad", {m.path, why})); };
  constexpr size_t step = 1 << 30;
  const size_t size = std::min(room.size(), step);
  z.next_out = reinterpret_cast<Bytef*>(room.data());
  z.avail_out = static_cast<uInt>(size);
  for (;;) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min(m.inLeft, step));
      m.inLeft -= z.avail_in;
    }
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const size_t made = size - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow, as when gzip files are joined.
      if (z.avail_in == 0 && m.inLeft == 0) {
        m.ended = true;
        return made;
      }
      if (inflateReset(&z) != Z_OK) return bad(Error("reset"));
    } else if (rc == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return bad(z.msg != nullptr ? Error(z.msg) : messageError("gz_corrupt"));
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && m.inLeft == 0) {
      return bad(messageError("gz_short"));
    }
    if (made > 0) return made;
  }
}

Result<largeString> gunzip(const std::string& path, std::string_view content) {
  gzipInflater inflater(path, content);
  largeString out;
  // A first guess that spares copies as the text grows.
  out.reserve(inflater.sizeGuess());
  for (;;) {
    if (out.capacity() - out.size() < (1 << 16)) out.reserve(std::max<size_t>(out.capacity() * 2, 1 << 20));
    const size_t used = out.size();
    Result<size_t> got = size_t{0};
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t n) {
      got = inflater.inflate(std::span(p + used, n - used));
      return used + (got ? *got : 0);
    });
    if (!got) return fail(got.error());
    if (*got == 0) break;
  }
  return out;
}

}  // namespace truvello
