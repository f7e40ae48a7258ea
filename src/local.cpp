#include "local.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace truvello {

namespace {

// The best-known disposable services: in the set whatever the resource holds.
constexpr std::string_view fixedDisposable =
    "mailinator.com,guerrillamail.com,10minutemail.com,temp-mail.org,yopmail.com,trashmail.com";

// Closed Spanish providers: former internet-access providers and web portals.
constexpr std::string_view fixedLegacy =
    "terra.es,wanadoo.es,ya.com,eresmas.com,teleline.es,retemail.es,lycos.es,ozu.es";

// The largest free webmails, their international domains and two Spanish ones.
constexpr std::string_view fixedFree =
    "gmail.com,googlemail.com,hotmail.com,outlook.com,live.com,msn.com,yahoo.com,icloud.com,"
    "aol.com,hotmail.es,yahoo.es";

constexpr unsigned char other = 0, letterDigit = 1, hyphen = 2, atomOnly = 3;

// Classes of the printable ASCII characters: what a domain label and a
// dot-atom may hold.
constexpr std::array<unsigned char, 128> classes = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = letterDigit;
  for (int c = '0'; c <= '9'; ++c) t[c] = letterDigit;
  t['-'] = hyphen;
  for (char c : std::string_view("!#$%&'*+/=?^_`{|}~")) t[static_cast<unsigned char>(c)] = atomOnly;
  return t;
}();

unsigned char classOf(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 128 ? classes[u] : other;
}

// Runs of atom characters joined by single dots.
bool dotAtom(std::string_view local) {
  bool afterDot = true;  // also true at the start: a leading dot fails
  for (char c : local) {
    if (c == '.') {
      if (afterDot) return false;
      afterDot = true;
    } else if (classOf(c) != other) {
      afterDot = false;
    } else {
      return false;
    }
  }
  return !afterDot;
}

// A double-quoted string of at least one character, the only escapes being
// backslash-quote and backslash-backslash. The caller has checked that every
// byte is printable ASCII.
bool quotedString(std::string_view local) {
  if (local.size() < 3 || local.front() != '"' || local.back() != '"') return false;
  std::string_view inner = local.substr(1, local.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') return false;
    if (inner[i] == '\\') {
      if (i + 1 >= inner.size() || (inner[i + 1] != '"' && inner[i + 1] != '\\')) return false;
      ++i;
    }
  }
  return true;
}

bool printableASCII(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return false;
  }
  return true;
}

bool anyAbove126(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 126) return true;
  }
  return false;
}

// Whether lowerTrim would return s unchanged: printable ASCII without
// capitals or blanks.
bool alreadyLowerTrimmed(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u > 126 || (u >= 'A' && u <= 'Z')) return false;
  }
  return true;
}

// Adds the comma-separated items of text, trimmed and lower-cased; empty
// items are skipped.
void addItems(domains& set, std::string_view text) {
  while (true) {
    size_t end = text.find(',');
    std::string_view raw = text.substr(0, end);
    if (alreadyLowerTrimmed(raw)) {
      if (!raw.empty()) set.insert(raw);
    } else if (std::string item = lowerTrim(raw); !item.empty()) {
      set.insert(std::move(item));
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The compiled-in list, and the fixed domains.
domains buildDisposable() {
  domains set(disposableTable);
  addItems(set, fixedDisposable);
  return set;
}

// Copies n bytes, 4 <= n <= 64, from p to out, a few whole words at a time
// that may overlap: a call of memcpy costs more than the copy.
void copyShort(char* out, const char* p, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(out + i, p + i, 16);
    std::memcpy(out + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  }
}

// toLowerInto for a text of 4 to 64 bytes of ASCII, sixteen bytes at a
// time; false, out left as it may be, for any other text.
bool lowerShortASCII(std::string_view s, std::string& out) {
#if defined(__SSE2__)
  const size_t n = s.size();
  if (n < 4 || n > 64) return false;
  alignas(16) char buf[64] = {};
  copyShort(buf, s.data(), n);
  int beyond = 0;  // bytes of 0x80 and more, which are negative here
  for (size_t i = 0; i < n; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(buf + i);
    const __m128i v = _mm_load_si128(at);
    beyond |= _mm_movemask_epi8(v);
    const __m128i capital =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    _mm_store_si128(at, _mm_add_epi8(v, _mm_and_si128(capital, _mm_set1_epi8(32))));
  }
  if (beyond != 0) return false;
  out.assign(buf, n);
  return true;
#else
  (void)s;
  (void)out;
  return false;
#endif
}

// Whether s is an address that normalizeView leaves as it is and accepts,
// the usual case, told without a branch per byte: at most 64 bytes of
// lower-case printable ASCII, a dot-atom, one "@" and a valid domain. at is
// set to the position of the "@". False says nothing: the full rules decide
// then.
bool plainAddress(std::string_view s, size_t& at) {
#if defined(__SSE2__)
  const size_t n = s.size();
  if (n < 4 || n > 64) return false;
  // Bit i of each mask tells the kind of byte i.
  uint64_t bad = 0, badDomain = 0, dots = 0, hyphens = 0, ats = 0;
  // Sixteen bytes at a time, over a copy padded with zeros (of no kind). In
  // the dot-atom only the usual characters are taken here ("_" and "+"
  // besides letters, digits, dots and hyphens): the rest go to the full
  // rules.
  alignas(16) char buf[64] = {};
  copyShort(buf, s.data(), n);
  const auto bytes = [](char c) { return _mm_set1_epi8(c); };
  for (size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, bytes('a' - 1)), _mm_cmplt_epi8(v, bytes('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, bytes('0' - 1)), _mm_cmplt_epi8(v, bytes('9' + 1)));
    const __m128i dot = _mm_cmpeq_epi8(v, bytes('.')), dash = _mm_cmpeq_epi8(v, bytes('-'));
    const __m128i atSign = _mm_cmpeq_epi8(v, bytes('@'));
    const __m128i label = _mm_or_si128(_mm_or_si128(lower, digit), _mm_or_si128(dot, dash));
    const __m128i atom = _mm_or_si128(_mm_or_si128(label, atSign),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, bytes('_')), _mm_cmpeq_epi8(v, bytes('+'))));
    const auto mask = [i](__m128i m) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))} << i; };
    bad |= ~mask(atom) & (uint64_t{0xffff} << i);
    badDomain |= ~mask(label) & (uint64_t{0xffff} << i);
    dots |= mask(dot);
    hyphens |= mask(dash);
    ats |= mask(atSign);
  }
  if (ats == 0 || (ats & (ats - 1)) != 0) return false;  // one "@", told without a call of popcount
  at = static_cast<size_t>(std::countr_zero(ats));
  if (at == 0 || at + 3 > n) return false;
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  const uint64_t local = (uint64_t{1} << at) - 1;
  const uint64_t domain = all & ~((uint64_t{2} << at) - 1);
  if ((bad & all) != 0 || (badDomain & domain) != 0) return false;
  const uint64_t localDots = dots & local, domainDots = dots & domain;
  if ((localDots & 1) != 0 || (localDots >> (at - 1) & 1) != 0 || (localDots & localDots << 1) != 0) return false;
  // Labels: at least one dot, none empty, none that begins or ends with a
  // hyphen. A domain of at most 62 bytes has no label over 63.
  const uint64_t firsts = (domainDots << 1 | uint64_t{1} << (at + 1)) & all;
  const uint64_t lasts = (domainDots >> 1 | uint64_t{1} << (n - 1)) & domain;
  return domainDots != 0 && (domainDots & (firsts | lasts)) == 0 && (hyphens & (firsts | lasts)) == 0;
#else
  (void)s;
  (void)at;
  return false;
#endif
}

}  // namespace

normalizedView normalizeView(std::string_view cell, std::string& scratch) {
  normalizedView n;
  // A cell that ends in printable ASCII at both ends is its own trimmed
  // text, without a look at the characters of its ends.
  const auto inside = [](char c) { return c > ' ' && c < 127; };
  const bool bare = !cell.empty() && inside(cell.front()) && inside(cell.back());
  const std::string_view trimmed = bare ? cell : trimSpace(cell);
  // The usual cells: a plain address, maybe with blanks around it, or one in
  // capitals, which is that plain address once lower-cased.
  if (size_t at = 0; plainAddress(trimmed, at)) return {trimmed, trimmed.substr(at + 1), true};
  bool printable = true;  // known when the text is already trimmed and lower-case
  if (alreadyLowerTrimmed(trimmed)) {
    n.address = trimmed;
  } else {
    if (!lowerShortASCII(trimmed, scratch)) toLowerInto(trimmed, scratch);
    if (size_t at = 0; plainAddress(scratch, at)) {
      const std::string_view lower = scratch;
      return {lower, lower.substr(at + 1), true};
    }
    n.address = scratch;
    printable = printableASCII(scratch);
  }
  const std::string_view a = n.address;
  if (a.size() > 254 || !printable) return n;
  size_t at = a.rfind('@');
  if (at == std::string::npos || at < 1 || at > 64) return n;
  std::string_view local = a.substr(0, at);
  std::string_view domain = a.substr(at + 1);
  if (!validDomain(domain)) return n;
  if (!(local.front() == '"' ? quotedString(local) : dotAtom(local))) return n;
  n.domain = domain;
  n.ok = true;
  return n;
}

normalized normalize(std::string_view cell) {
  std::string scratch;
  const normalizedView v = normalizeView(cell, scratch);
  return {std::string(v.address), std::string(v.domain), v.ok};
}

bool validDomain(std::string_view domain) {
  if (domain.size() > 253) return false;
  bool dot = false;
  size_t labelStart = 0;
  for (size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      size_t len = i - labelStart;
      if (len < 1 || len > 63) return false;
      if (domain[labelStart] == '-' || domain[i - 1] == '-') return false;
      if (i < domain.size()) dot = true;
      labelStart = i + 1;
      continue;
    }
    auto k = classOf(domain[i]);
    if (k != letterDigit && k != hyphen) return false;
  }
  return dot;
}

domains::domains(std::initializer_list<std::string_view> items) {
  reserve(items.size());
  for (std::string_view item : items) insert(item);
}

void domains::reserve(size_t n) {
  if (const size_t want = slots::sizeFor(n); want > slots_.size()) rehash(want);
  items_.reserve(n);
}

bool domains::insert(std::string_view item) { return add(item, true); }
bool domains::insertView(std::string_view item) { return add(item, false); }

bool domains::add(std::string_view item, bool copy) {
  const uint64_t h = domainHash(item);
  if (contains(item, h)) return false;
  if (slots::mustGrow(items_.size(), slots_.size())) rehash(std::max<size_t>(16, 2 * slots_.size()));
  if (copy) item = owned_.emplace_back(item);
  slots::place(slots_, h, static_cast<uint32_t>(items_.size()));
  items_.push_back(item);
  return true;
}

void domains::rehash(size_t size) {
  std::vector<uint64_t> old(size, 0);
  old.swap(slots_);
  slots::move(old, slots_, [&](uint32_t k) { return domainHash(items_[k]); });
}

bool domains::contains(std::string_view item, uint64_t h) const {
  if (base_ != nullptr) {
    const auto same = [&](uint32_t k) {
      const staticDomains::entry& e = base_->entries[k];
      return std::string_view(base_->text + e.offset, e.length) == item;
    };
    if (slots::find(std::span(base_->slots, base_->size), h, same) != slots::none) return true;
  }
  if (slots_.empty()) return false;
  return slots::find(slots_, h, [&](uint32_t k) { return items_[k] == item; }) != slots::none;
}

bool domains::operator==(const domains& o) const {
  if (base_ != o.base_ || items_.size() != o.items_.size()) return false;
  return std::all_of(items_.begin(), items_.end(), [&](std::string_view d) { return o.contains(d); });
}

domains domainSet(std::string_view text) {
  domains set;
  set.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  addItems(set, text);
  return set;
}

bool listed(std::string_view domain, const domains& set) {
  while (!domain.empty()) {
    if (set.contains(domain)) return true;
    size_t dot = domain.find('.');
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
  return false;
}

// Built on first use, so that a caller that never ran loadDomainSets (a test)
// still sees the full sets; initialisation of a local static is thread-safe.
const domains& disposableDomains() {
  static const domains set = buildDisposable();
  return set;
}

const domains& legacyDomains() {
  static const domains set = domainSet(fixedLegacy);
  return set;
}

const domains& freeDomains() {
  static const domains set = domainSet(fixedFree);
  return set;
}

void loadDomainSets() {
  disposableDomains();
  legacyDomains();
  freeDomains();
}

namespace {

decision localRule(std::string_view action, std::string_view code, const translator& tr) {
  return decision{std::string(action), "local_rules", "no", std::string(code), std::string(tr(code))};
}

}  // namespace

decision syntaxDecision(std::string_view address, const translator& tr) {
  if (anyAbove126(address)) return localRule("review", "address_unsupported", tr);
  return localRule("do_not_send", "syntax_invalid", tr);
}

std::optional<decision> domainListDecision(std::string_view domain, const translator& tr) {
  if (listed(domain, disposableDomains())) return localRule("review", "disposable_domain", tr);
  if (listed(domain, legacyDomains())) return localRule("review", "legacy_domain", tr);
  return std::nullopt;
}

decision typoDecision(std::string_view address, std::string_view provider, const translator& tr) {
  decision d = localRule("review", "domain_typo", tr);
  const std::string suggested = std::string(address.substr(0, address.rfind('@') + 1)) + std::string(provider);
  d.Reason = format(d.Reason, {provider, suggested});
  return d;
}

}  // namespace truvello
