/*
 * Builds compressed inputs for tests. workbookParts turns sheet XML into name and content pairs,
 * and writeZip packs such pairs into an archive on disk. Minizip compresses ordinary parts itself,
 * while parts with a declared size go through deflated first and are stored raw. gzipped shares
 * deflated but returns its result in memory. writeZip reports errors as text; the compressors
 * report them as an empty string.
 */
#include "support/workbook.h"

#include <zip.h>
#include <zlib.h>

namespace truvello {

namespace {

// content deflated with the given window bits: -15 for a raw stream, 15 + 16
// for a gzip member; empty when zlib fails.
std::string deflated(std::string_view content, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound is the worst case for a single pass, so one deflate call with Z_FINISH has room
  // to reach the stream's end.
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())) + 32, '\0');
  // The cast is for zlib's non-const input pointer; deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(whole ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// content deflated without a zlib header, as a zip entry holds it.
std::string rawDeflated(std::string_view content) { return deflated(content, -15); }

}  // namespace

std::string writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts,
                     const std::map<std::string, uint32_t>& declaredSizes) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (z == nullptr) return "cannot create " + path;
  // zipClose also frees z, so the caller must return at once and not touch the handle again.
  auto failed = [&](const std::string& what) {
    zipClose(z, nullptr);
    return path + ": " + what;
  };
  for (const auto& [name, content] : parts) {
    zip_fileinfo info{};
    if (const auto lie = declaredSizes.find(name); lie != declaredSizes.end()) {
      const std::string raw = rawDeflated(content);
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
      // The last argument, 1, opens the entry raw: minizip stores the bytes unchanged and takes
      // size and checksum from the closing call. With 5000 bytes of content and a declared size of
      // 10, the entry says 10 but inflates to 5000, and its checksum is that of the real content.
      // Even empty content deflates to two bytes, so an empty raw means zlib failed.
      if (raw.empty() ||
          zipOpenNewFileInZip2(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1) != ZIP_OK ||
          zipWriteInFileInZip(z, raw.data(), static_cast<unsigned>(raw.size())) != ZIP_OK ||
          zipCloseFileInZipRaw(z, lie->second, crc) != ZIP_OK) {
        return failed("cannot write " + name);
      }
      continue;
    }
    if (zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6) != ZIP_OK ||
        zipWriteInFileInZip(z, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK ||
        zipCloseFileInZip(z) != ZIP_OK) {
      return failed("cannot write " + name);
    }
  }
  // Closing writes the central directory, without which the archive cannot be read, so its result
  // counts too.
  if (zipClose(z, nullptr) != ZIP_OK) return path + ": cannot close";
  return "";
}

std::vector<std::pair<std::string, std::string>> workbookParts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& strings) {
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string book =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
      ns + "\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> parts = {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"}};
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Counting from 1, the same number ties the three places together: the first sheet has r:id
    // rId1, which the relationship maps to worksheets/sheet1.xml.
    const std::string n = std::to_string(i + 1);
    // Sheet names go in unescaped, so they must already be valid inside an XML attribute.
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels +=
        "<Relationship Id=\"rId" + n + "\" Type=\"" + ns + "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].second);
  }
  if (!strings.empty()) {
    // rIdS cannot clash with the numbered ids. The leading slash makes this target start at the
    // package root, while the sheet targets are relative to xl/.
    rels += "<Relationship Id=\"rIdS\" Type=\"" + ns + "/sharedStrings\" Target=\"/xl/sharedStrings.xml\"/>";
    parts.emplace_back("xl/sharedStrings.xml", strings);
  }
  parts.emplace_back("xl/workbook.xml", book + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return parts;
}

// Empty input still gives a member with header and trailer, so an empty result means failure.
std::string gzipped(std::string_view plain) { return deflated(plain, 15 + 16); }

}  // namespace truvello
