// Writes the benchmark workloads: an address list as CSV and as JSONL (the
// same rows), a history file and a sign-ups file. The output depends only on
// the seed and the sizes, so every machine measures the same bytes.
//
//   truvello-bench-gen [--out DIR] [--seed N] [--rows N] [--distinct N]
//                      [--domains N] [--events N] [--signups N]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
struct rng {
  // The whole state. Every draw advances it, so what a call returns depends on how many draws came
  // before; adding, dropping or moving one draw changes everything generated after it.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // The top 53 bits times 2^-53 (9007199254740992 is 2^53), so the result lies in [0, 1) and is
  // never 1. weighted::draw relies on that.
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // v must not be empty: below(0) gives 0, and v[0] would then be out of range. An entry listed
    // twice is drawn twice as often.
    return v[below(v.size())];
  }
};

// A distribution over indexes given by weights.
struct weighted {
  // Running totals of the weights: {3, 8, 25} becomes {3, 11, 36}. The last entry is the sum, so
  // weights need not add up to 1 or 100, but there must be at least one.
  std::vector<double> cum;
  explicit weighted(const std::vector<double>& w) {
    double t = 0;
    for (double x : w) cum.push_back(t += x);
  }
  size_t draw(rng& r) const {
    // u lies in [0, total), and the first running total above it marks the index. With {3, 11,
    // 36}, u = 2.9 gives 0 and u = 3 gives 1. As u stays below the last total, the search never
    // ends past the final index.
    double u = r.unit() * cum.back();
    return size_t(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
  }
};

// Kept in lower case because generate tells addresses apart by their exact bytes and treats this
// spelling as the canonical one. A change in the length of any such list shifts the picks made
// from it, and so the output for a given seed.
const std::vector<std::string> firstNames = {
    "maria",  "jose",     "antonio",   "carmen", "juan",   "ana",    "manuel",  "laura",   "francisco", "isabel",
    "david",  "lucia",    "javier",    "marta",  "daniel", "elena",  "carlos",  "paula",   "miguel",    "sara",
    "pablo",  "cristina", "alejandro", "raquel", "sergio", "pilar",  "jorge",   "rosa",    "alberto",   "silvia",
    "luis",   "teresa",   "fernando",  "nuria",  "rafael", "eva",    "pedro",   "beatriz", "angel",     "irene",
    "ruben",  "julia",    "adrian",    "clara",  "diego",  "andrea", "ivan",    "alba",    "oscar",     "noelia",
    "john",   "mary",     "james",     "linda",  "robert", "susan",  "michael", "karen",   "william",   "emma",
    "oliver", "sophie",   "thomas",    "chloe",  "lukas",  "anna",   "marco",   "giulia",  "pierre",    "camille",
    "jordi",  "montse",   "xavier",    "nerea",  "iker",   "ainhoa", "aitor",   "leire",   "marc",      "nuria"};
const std::vector<std::string> lastNames = {
    "garcia",  "rodriguez", "gonzalez", "fernandez", "lopez",     "martinez", "sanchez", "perez",   "gomez",
    "martin",  "jimenez",   "ruiz",     "hernandez", "diaz",      "moreno",   "munoz",   "alvarez", "romero",
    "alonso",  "gutierrez", "navarro",  "torres",    "dominguez", "vazquez",  "ramos",   "gil",     "ramirez",
    "serrano", "blanco",    "molina",   "morales",   "suarez",    "ortega",   "delgado", "castro",  "ortiz",
    "rubio",   "marin",     "sanz",     "nunez",     "iglesias",  "medina",   "garrido", "cortes",  "castillo",
    "santos",  "lozano",    "guerrero", "cano",      "prieto",    "mendez",   "cruz",    "calvo",   "gallego",
    "vidal",   "leon",      "marquez",  "herrera",   "pena",      "flores",   "cabrera", "campos",  "vega",
    "fuentes", "carrasco",  "diez",     "caballero", "smith",     "jones",    "brown",   "taylor",  "wilson",
    "davies",  "evans",     "thomas",   "johnson",   "roberts",   "muller",   "schmidt", "rossi",   "russo",
    "bernard", "dubois",    "puig",     "soler",     "ferrer",    "pujol"};
// Accented spellings for the addresses that are not plain ASCII.
const std::vector<std::string> accented = {"maría",  "josé",     "martín",    "lucía",   "begoña", "iñaki",  "muñoz",
                                           "núñez",  "peña",     "ramón",     "joaquín", "inés",   "jesús",  "óscar",
                                           "álvaro", "ángel",    "sebastián", "adrián",  "rubén",  "íñigo",  "güell",
                                           "agüero", "françois", "zoë",       "søren",   "björn",  "jürgen", "müller"};
const std::vector<std::string> words = {
    "sol",       "mar",      "tierra",    "luz",       "agua",       "norte",    "sur",      "este",      "oeste",
    "verde",     "azul",     "rojo",      "grupo",     "tec",        "info",     "net",      "data",      "web",
    "media",     "digital",  "sistemas",  "servicios", "consulting", "global",   "iberica",  "hispania",  "levante",
    "cantabria", "galicia",  "andalucia", "madrid",    "barna",      "valencia", "sevilla",  "bilbao",    "malaga",
    "murcia",    "aragon",   "navarra",   "asturias",  "mallorca",   "canarias", "castilla", "rioja",     "leon",
    "toledo",    "cadiz",    "huelva",    "nova",      "prime",      "smart",    "cloud",    "logic",     "soft",
    "labs",      "works",    "studio",    "design",    "legal",      "asesores", "abogados", "clinica",   "dental",
    "optica",    "farmacia", "hotel",     "viajes",    "motor",      "auto",     "casa",     "hogar",     "obras",
    "reformas",  "energia",  "solar",     "eco",       "bio",        "agro",     "vinos",    "bodega",    "aceite",
    "pan",       "dulce",    "moda",      "textil",    "print",      "grafica",  "foto",     "video",     "music",
    "sport",     "fit",      "salud",     "vida",      "edu",        "academia", "escuela",  "formacion", "idiomas"};
const std::vector<std::string> tlds = {".com",   ".es", ".net", ".org", ".eu", ".cat",  ".com.es",
                                       ".co.uk", ".de", ".fr",  ".it",  ".io", ".info", ".pt"};
// Parallel to tlds, entry by entry. The weights add up to 100, so each reads as a percentage.
const std::vector<double> tldWeights = {40, 30, 8, 5, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1};

// names[i] goes with weights[i]. generate draws an index from the weights and uses it on names, so
// a weight without a name would index past the end.
struct domainClass {
  std::vector<std::string> names;
  std::vector<double> weights;
};

// Large webmail services: most of any consumer list.
domainClass webmail() {
  // The weights add up to 674, so the first name takes 280/674, about 41.5 % of the weighted
  // draws.
  return {{"gmail.com", "hotmail.com", "yahoo.es",       "hotmail.es",     "outlook.com", "yahoo.com",  "outlook.es",
           "live.com",  "icloud.com",  "telefonica.net", "msn.com",        "gmx.es",      "live.es",    "movistar.es",
           "ymail.com", "me.com",      "aol.com",        "protonmail.com", "gmx.com",     "yahoo.co.uk"},
          {280, 120, 55, 50, 40, 30, 20, 20, 15, 10, 5, 5, 5, 3, 3, 3, 3, 3, 2, 2}};
}
domainClass disposable() {
  return {{"mailinator.com", "yopmail.com", "guerrillamail.com", "10minutemail.com", "trashmail.com", "temp-mail.org",
           "sharklasers.com", "maildrop.cc", "dispostable.com", "getnada.com", "mailnesia.com", "spam4.me"},
          {30, 25, 10, 8, 5, 5, 4, 4, 3, 2, 2, 2}};
}
domainClass legacy() {
  return {
      {"terra.es", "wanadoo.es", "ya.com", "eresmas.com", "teleline.es", "retemail.es", "lycos.es", "latinmail.com"},
      {30, 25, 15, 10, 8, 5, 4, 3}};
}

// Upper-cases ASCII letters and the two-byte Latin-1 letters (U+00E0..U+00FE
// but U+00F7), so that duplicates differ in case also outside ASCII.
std::string upper(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = out[i];
    if (c >= 'a' && c <= 'z') {
      out[i] = char(c - 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // In UTF-8, U+00E0..U+00FE are the bytes C3 A0..C3 BE, and their capitals sit 0x20 lower in
      // the second byte: ñ, C3 B1, becomes Ñ, C3 91. B7 is the division sign, which has no
      // capital. The length stays the same, so the text can be changed in place.
      unsigned char d = out[i + 1];
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) out[i + 1] = char(d - 0x20);
      ++i;
    }
  }
  return out;
}

std::string capitalised(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = char(c - 32);
    start = (c == '.' || c == '_' || c == '-');
  }
  return out;
}

std::string localPart(rng& r) {
  const std::string& f = r.pick(firstNames);
  const std::string& l = r.pick(lastNames);
  // Drawn for every address, also for the shapes below that leave it out. Half the numbers are
  // under 100 and half under 10000, which mixes short and long suffixes.
  std::string num = std::to_string(r.below(r.chance(0.5) ? 100 : 10000));
  switch (r.below(10)) {
    case 0:
      return f + "." + l;
    case 1:
      return f + "." + l + num;
    case 2:
      return f.substr(0, 1) + l;
    case 3:
      return f.substr(0, 1) + l + num;
    case 4:
      return f + "_" + l;
    case 5:
      return f + l + num;
    case 6:
      return f + num;
    case 7:
      return l + "." + f;
    case 8:
      return f + "." + l + "+" + r.pick(words);
    default:
      return f + "-" + l + "." + num;
  }
}

// Addresses that fail the syntax test, in the shapes real lists hold.
std::string invalidAddress(rng& r, const std::string& local, const std::string& domain) {
  // Each shape has the same chance. The empty one can enter the distinct addresses only once,
  // because generate rejects repeats.
  switch (r.below(14)) {
    case 0:
      return local + "." + domain;  // no @
    case 1:
      return local + "@@" + domain;
    case 2:
      return local + " @" + domain;  // blank inside
    case 3:
      return local + "@" + domain + ".";  // trailing dot
    case 4:
      return local + "..x@" + domain;  // two dots in a row
    case 5:
      return local + "@";
    case 6:
      return "@" + domain;
    case 7:
      // Cuts at the first dot, so "yahoo.co.uk" leaves "yahoo".
      return local + "@" + domain.substr(0, domain.find('.'));  // no dot
    case 8:
      return capitalised(local) + " <" + local + "@" + domain + ">";
    case 9:
      // The comma makes appendCSVField quote this cell, so it stays one field holding two
      // addresses.
      return local + "@" + domain + ", " + local + "2@" + domain;
    case 10:
      return local + "@mail_" + domain;  // underscore
    case 11:
      return local + "@[192.168.1." + std::to_string(r.below(255)) + "]";
    case 12:
      return "";
    default:
      return local + "@" + domain + " (work)";
  }
}

std::string nonASCIIAddress(rng& r, const std::string& domain) {
  std::string a = r.pick(accented);
  std::string num = r.chance(0.5) ? std::to_string(r.below(1000)) : "";
  // Half the addresses have the accented word first. Of the other half, 70 % (35 % of all) have it
  // second, and the remaining 15 % put it in the domain and ignore the domain passed in.
  if (r.chance(0.5)) return a + "." + r.pick(lastNames) + num + "@" + domain;
  if (r.chance(0.7)) return r.pick(firstNames) + "." + a + num + "@" + domain;
  return r.pick(firstNames) + num + "@correo." + a + ".es";  // a non-ASCII domain
}

// How a duplicate row writes an address: other letter case, blanks around it.
std::string variant(rng& r, const std::string& a) {
  std::string s;
  // Cases 3 to 5 share the default, so half the variants keep their letter case.
  switch (r.below(6)) {
    case 0:
      s = upper(a);
      break;
    case 1:
      s = capitalised(a);
      break;
    case 2: {
      s = a;
      // One chance is drawn per lower-case letter, so the number of draws depends on the address.
      for (char& c : s)
        if (c >= 'a' && c <= 'z' && r.chance(0.3)) c = char(c - 32);
      break;
    }
    default:
      s = a;
  }
  // Six of the seven cases add blanks. A variant can still equal the original, when both switches
  // take their default.
  switch (r.below(7)) {
    case 0:
      return " " + s;
    case 1:
      return s + " ";
    case 2:
      return "  " + s + "  ";
    case 3:
      return "\t" + s;
    case 4:
      return s + "\xC2\xA0";  // a no-break space copied from a spreadsheet
    case 5:
      return " " + s + "\t";
    default:
      return s;
  }
}

void appendCSVField(std::string& out, std::string_view f) {
  bool quote =
      f.find_first_of(",\"\r\n") != std::string_view::npos || (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    // A quote inside a quoted field is doubled: "ana gil"@me.com is written as """ana
    // gil""@me.com".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes are read as unsigned so that those of UTF-8 sequences, 0x80 and up, do not count as
  // control characters below 0x20; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// "2026-06-01T10:00:00Z" and the other accepted forms of a date.
std::string dateText(rng& r, int64_t secondsSinceEpoch) {
  // Division truncates towards zero, so the time must not be negative. The callers pass times from
  // 2025-01-01 on.
  int64_t days = secondsSinceEpoch / 86400, sod = secondsSinceEpoch % 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Years are counted from 1 March within 400-year eras, which puts the leap day last. For
  // 1735689600: days = 20089, z = 739557, era = 5, doe = 9072 and yoe = 24.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March. Continuing the example, y = 2024, doy = 306, mp = 10 and d = 1,
  // so m = 1.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the example ends as 2025-01-01.
  if (m <= 2) ++y;
  char date[16], time[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", int(y), int(m), int(d));
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(sod / 3600), int(sod / 60 % 60), int(sod % 60));
  // The bounds are cumulative: 55 % UTC, 20 % date only, 10 % with an offset, 7 % with a blank for
  // the T, 4 % without a zone and 4 % with milliseconds.
  uint64_t form = r.below(100);
  if (form < 55) return std::string(date) + "T" + time + "Z";
  if (form < 75) return date;
  if (form < 85) return std::string(date) + "T" + time + (r.chance(0.7) ? "+01:00" : "-05:00");
  if (form < 92) return std::string(date) + " " + time;
  if (form < 96) return std::string(date) + "T" + time;
  // Starting at 100 keeps the fraction at three digits without padding.
  return std::string(date) + "T" + time + "." + std::to_string(100 + r.below(900)) + "Z";
}

struct params {
  std::string out = "bench/data";
  uint64_t seed = 20261214;
  size_t rows = 1000000;
  // An upper limit: generate may end with fewer addresses, and when it is above rows some of them
  // do not appear in the list.
  size_t distinct = 700000;
  size_t domains = 60000;
  size_t events = 500000;
  size_t signups = 1000000;
};

// The directory must already exist, as fopen does not create it. An existing file is replaced.
bool writeFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // Buffered bytes may reach the disk only on closing, so fclose can report a failure that fwrite
  // did not. It stands first in the && so that the file is closed after a short write too.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::perror(path.c_str());
  return ok;
}

int generate(const params& p) {
  // One generator feeds tail domains, addresses, rows, history and sign-ups in that order. A
  // different --rows therefore also changes the history and sign-ups, while a different --signups
  // leaves the other files as they were.
  rng r{p.seed};
  domainClass web = webmail(), disp = disposable(), leg = legacy();

  // The long tail of company and small-provider domains, with a Zipf-like
  // weight so that a few hundred of them are common and most are rare.
  size_t fixed = web.names.size() + disp.names.size() + leg.names.size();
  // At least one tail domain is made even when --domains does not exceed the 40 fixed ones, since
  // tailW cannot draw from an empty list.
  size_t tailCount = p.domains > fixed ? p.domains - fixed : 1;
  std::vector<std::string> tail;
  std::vector<double> tailWeights;
  {
    std::unordered_set<std::string> seen;
    weighted tld(tldWeights);
    while (tail.size() < tailCount) {
      std::string d = r.pick(words) + (r.chance(0.3) ? "-" : "") + r.pick(words);
      if (r.chance(0.4)) d += r.pick(words);
      if (r.chance(0.2)) d += std::to_string(r.below(100));
      d += tlds[tld.draw(r)];
      if (seen.insert(d).second) {
        // Taken before the push, so tail.size() is this domain's own index: the first weighs 1/20
        // and the one at index 20 weighs 1/40, half as much.
        tailWeights.push_back(1.0 / double(tail.size() + 20));
        tail.push_back(std::move(d));
      }
    }
  }
  weighted webW(web.weights), dispW(disp.weights), legW(leg.weights), tailW(tailWeights);

  // The distinct addresses, in their canonical (lower-case, trimmed) form.
  // Class shares of rows: 66.5 % webmail, 29.5 % tail, 2 % invalid, 1 %
  // disposable, 0.5 % discontinued providers, 0.5 % non-ASCII.
  std::vector<std::string> addrs;
  addrs.reserve(p.distinct);
  {
    std::unordered_set<std::string> seen;
    seen.reserve(p.distinct * 2);
    weighted cls({66.5, 29.5, 2.0, 1.0, 0.5, 0.5});
    size_t nextTail = 0;  // every tail domain is used at least once
    size_t tries = 0;
    // The cap of 20 tries per wanted address ends the loop when too many candidates repeat; addrs
    // then holds fewer than p.distinct, so later code goes by addrs.size().
    while (addrs.size() < p.distinct && tries++ < p.distinct * 20) {
      std::string a;
      switch (cls.draw(r)) {
        case 0:
          a = localPart(r) + "@" + web.names[webW.draw(r)];
          break;
        case 1: {
          // Goes through the tail in order first and turns to weighted draws once it is used up.
          // With the default sizes about 206,500 addresses fall in this class, against 59,960 tail
          // domains.
          size_t d = nextTail < tail.size() ? nextTail++ : tailW.draw(r);
          // Company addresses: name-based, or a role mailbox.
          static const std::vector<std::string> roles = {"info", "contacto",    "ventas",  "admin",
                                                         "rrhh", "facturacion", "soporte", "hola"};
          a = (r.chance(0.15) ? r.pick(roles) : localPart(r)) + "@" + tail[d];
          break;
        }
        case 2:
          a = invalidAddress(r, localPart(r), web.names[webW.draw(r)]);
          break;
        case 3:
          a = localPart(r) + "@" + disp.names[dispW.draw(r)];
          break;
        case 4:
          a = localPart(r) + "@" + leg.names[legW.draw(r)];
          break;
        default:
          a = nonASCIIAddress(r, r.chance(0.7) ? web.names[webW.draw(r)] : tail[tailW.draw(r)]);
      }
      // Replaces whatever the class produced in about 1 of 5,000 tries with a quoted local part
      // that holds a blank. Its quotes need escaping in both the CSV and the JSONL.
      if (r.chance(0.0002)) a = "\"" + r.pick(firstNames) + " " + r.pick(lastNames) + "\"@" + r.pick(web.names);
      // seen keeps its own copy, so moving a afterwards is fine. Repeats are dropped, so a class
      // that repeats often ends up below its weight.
      if (seen.insert(a).second) addrs.push_back(std::move(a));
    }
  }

  // Rows: every distinct address once, the rest duplicates of earlier ones
  // in another letter case or with blanks around them; then shuffled.
  std::vector<uint32_t> order(std::max(p.rows, addrs.size()));
  // The first addrs.size() entries list each address once, and the rest are random repeats:
  // 700,000 and 300,000 with the defaults.
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i < addrs.size() ? i : r.below(addrs.size()));
  // Fisher-Yates shuffle from the end: each position swaps with one at or before it.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.below(i)]);
  // Cut only after the shuffle, so that when rows is below the number of addresses, the list keeps
  // a random selection and not the first ones generated.
  order.resize(p.rows);

  std::vector<bool> used(addrs.size());
  static const std::vector<std::string> sources = {"web", "newsletter", "evento", "import", "shop", "app"};
  std::string csv = "Email,Name,Source,Created\n", jsonl;
  csv.reserve(p.rows * 70);
  jsonl.reserve(p.rows * 100);
  for (size_t i = 0; i < order.size(); ++i) {
    uint32_t k = order[i];
    // The first row of an address in shuffled order holds its canonical form; only later rows may
    // vary it.
    std::string cell = used[k] ? variant(r, addrs[k]) : addrs[k];
    used[k] = true;
    std::string name = capitalised(r.pick(firstNames)) + " " + capitalised(r.pick(lastNames));
    // The comma in "Garcia, Ana" forces a quoted name field in about 5 % of the rows.
    if (r.chance(0.05)) name = capitalised(r.pick(lastNames)) + ", " + capitalised(r.pick(firstNames));
    const std::string& source = r.pick(sources);
    // 1735689600 is 2025-01-01 00:00 UTC; 700 days from there make 2026-12-01 the last possible
    // day.
    std::string created = dateText(r, 1735689600 + int64_t(r.below(700 * 86400)));
    appendCSVField(csv, cell);
    csv += ',';
    appendCSVField(csv, name);
    csv += ',';
    // Source and date are written raw here and in the JSONL, since none of their values needs
    // quoting or escaping. A new source with a comma or a quote would need the two append
    // functions.
    csv += source;
    csv += ',';
    csv += created;
    csv += '\n';
    jsonl += "{\"email\":";
    appendJSONString(jsonl, cell);
    jsonl += ",\"name\":";
    appendJSONString(jsonl, name);
    jsonl += ",\"source\":\"" + source + "\",\"created\":\"" + created + "\"}\n";
  }
  if (!writeFile(p.out + "/list.csv", csv) || !writeFile(p.out + "/list.jsonl", jsonl)) return 1;
  csv.clear();
  jsonl.clear();

  // History: events over the list's addresses (a heavy head of active
  // addresses with many events) and some addresses the list does not hold.
  static const std::vector<std::string> kinds = {"reply",       "click",       "open",          "delivered",
                                                 "soft_bounce", "hard_bounce", "policy_bounce", "auto_reply",
                                                 "signup",      "payment",     "activation",    "fraud"};
  // Parallel to kinds; the weights add up to 100, so each is a percentage.
  weighted kindW({3, 8, 25, 35, 5, 4, 1, 2, 7, 4, 4, 2});
  std::vector<double> activity(addrs.size());
  // The weights start over every 50,000 addresses: indexes 0, 50,000 and 100,000 each weigh 1/5,
  // index 45 weighs 1/50. The busy addresses are thus spread over the whole list.
  for (size_t i = 0; i < activity.size(); ++i) activity[i] = 1.0 / double(i % 50000 + 5);
  weighted active(activity);
  std::string hist = "email,kind,at\n";
  hist.reserve(p.events * 50);
  // From 2025-01-01 to 2026-12-01.
  const int64_t from = 1735689600, span = 699 * 86400;
  for (size_t i = 0; i < p.events; ++i) {
    // The other 15 % are made afresh and not checked against the list, so one may match a listed
    // address by chance.
    std::string email = r.chance(0.85)
                            ? variant(r, addrs[active.draw(r)])
                            : localPart(r) + "@" + (r.chance(0.7) ? web.names[webW.draw(r)] : tail[tailW.draw(r)]);
    std::string kind = kinds[kindW.draw(r)];
    // About 2 % of the kinds look like "Soft_Bounce " with a trailing blank, and 1 % of the rest
    // are in capitals.
    if (r.chance(0.02))
      kind = capitalised(kind) + " ";
    else if (r.chance(0.01))
      kind = upper(kind);
    appendCSVField(hist, email);
    hist += ',';
    hist += kind;
    hist += ',';
    hist += dateText(r, from + int64_t(r.below(span)));
    hist += '\n';
  }
  if (!writeFile(p.out + "/history.csv", hist)) return 1;
  hist.clear();

  // Sign-ups: the same kind of address mix, each with how it ended.
  static const std::vector<std::string> outcomes = {
      "",        "paid",       "activated", "fraud", "junk",       "none",       "spam", "yes",
      "no",      "0",          "1",         "Paid",  " activated", "Chargeback", "FAKE", "unknown",
      "payment", "activation", "good",      "false", "true",       "hard_bounce"};
  // Parallel to outcomes and adding up to 100: 52 % of the sign-ups have an empty outcome.
  weighted outW({52, 12, 10, 2, 3, 3, 1, 2, 3, 1, 1, 2, 1, 0.3, 0.2, 1, 1, 1, 1, 1, 1, 0.5});
  std::string sign = "email,outcome\n";
  sign.reserve(p.signups * 35);
  for (size_t i = 0; i < p.signups; ++i) {
    // Drawn evenly and with repetition, so an address can sign up more than once, with different
    // outcomes.
    const std::string& a = addrs[r.below(addrs.size())];
    std::string email = r.chance(0.6) ? a : variant(r, a);
    appendCSVField(sign, email);
    sign += ',';
    // " activated" begins with a blank and is therefore written in quotes.
    appendCSVField(sign, outcomes[outW.draw(r)]);
    sign += '\n';
  }
  if (!writeFile(p.out + "/signups.csv", sign)) return 1;

  std::fprintf(stderr, "wrote %zu rows (%zu distinct addresses, %zu domains), %zu events, %zu sign-ups to %s\n", p.rows,
               addrs.size(), tail.size() + fixed, p.events, p.signups, p.out.c_str());
  return 0;
}

bool parseSize(const char* text, size_t& out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Rejects text without digits and text with anything after them, such as "10k". out is set only
  // on success.
  if (end == text || *end != '\0') return false;
  out = size_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  params p;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Checked before the name, so a last argument without a value gives "missing value" even when
    // the flag is unknown.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: missing value\n", argv[i]);
      return 2;
    }
    const char* v = argv[++i];
    // Takes the seed, whose type may differ from the size_t that parseSize writes. On a bad number
    // p.seed becomes 0, but the check on ok returns before it is used.
    size_t n = 0;
    bool ok = true;
    if (a == "--out")
      p.out = v;
    else if (a == "--seed")
      ok = parseSize(v, n), p.seed = n;
    else if (a == "--rows")
      ok = parseSize(v, p.rows);
    else if (a == "--distinct")
      ok = parseSize(v, p.distinct);
    else if (a == "--domains")
      ok = parseSize(v, p.domains);
    else if (a == "--events")
      ok = parseSize(v, p.events);
    else if (a == "--signups")
      ok = parseSize(v, p.signups);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i - 1]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: not a number: %s\n", argv[i - 1], v);
      return 2;
    }
  }
  // Without addresses there would be nothing for the rows, history or sign-ups to draw from. Zero
  // --events or --signups is accepted and gives a file with only its header.
  if (p.distinct == 0 || p.rows == 0) {
    std::fprintf(stderr, "--rows and --distinct must be positive\n");
    return 2;
  }
  return generate(p);
}
