#include "i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "text.h"

namespace truvello {
namespace {

TEST(Translate, LanguagesAndFallbacks) {
  translator en = translate("en"), es = translate("es");
  EXPECT_EQ(en("syntax_invalid"), "Not a valid email address");
  EXPECT_EQ(es("syntax_invalid"), "No es una dirección de email válida");
  // Any other language reads as English; an unknown key as itself.
  EXPECT_EQ(translate("fr")("disposable_domain"), "Disposable email domain");
  EXPECT_EQ(translate("ES")("disposable_domain"), "Disposable email domain");
  EXPECT_EQ(es("own_policy_bounce"), "own_policy_bounce");
  EXPECT_EQ(en("rule_unknown"), "rule_unknown");
  EXPECT_EQ(en(""), "");
}

TEST(Translate, FormatsInBothLanguages) {
  translator en = translate("en"), es = translate("es");
  EXPECT_EQ(format(es("sum_actions"), {1, 2, 3, 4}), "Decisiones: send 1, do_not_send 2, review 3, not_checked 4");
  EXPECT_EQ(format(en("own_reply"), {"2026-11-17"}), "Replied to you on 2026-11-17");
  EXPECT_EQ(format(es("own_reply"), {"2026-11-17"}), "Te escribió el 2026-11-17");
  EXPECT_EQ(format(en("pending"), {".truvello-local-state.json"}),
            "A batch is still running. Run the same command again to collect its results (state "
            "kept in .truvello-local-state.json).");
  EXPECT_EQ(en("reh_header"), "RULE\tWOULD BLOCK\tGOOD LOST\tJUNK STOPPED\tNO OUTCOME\tWHAT IT DOES");
  EXPECT_EQ(es("reh_header"), "REGLA\tBLOQUEARÍA\tBUENAS PERDIDAS\tBASURA FRENADA\tSIN DESENLACE\tQUÉ HACE");
  EXPECT_EQ(es("sum_own"), "  con tu propio historial: %d");
  // One answered address reads right too.
  EXPECT_EQ(format(es("reh_checked"), {1, 3}),
            "Las reglas de buz\u00f3n usan las direcciones que obtuvieron respuesta de la API: 1 de 3.");
}

struct statusDetail : ErrorDetail {
  int status = 0;
  explicit statusDetail(int s) : status(s) {}
};

// An error says its messages again along its chain, and its English text
// and what callers find in it stay as they were.
TEST(Translate, ErrorsSaidAgain) {
  const Error os = osError("open", "nada.csv", ENOENT);
  const Error keyedWrap = messageError("cli_now", messageError("date_invalid", {"x"}));
  const Error plainWrap = Error::wrap("lista.csv row 3: ", messageError("date_invalid", {"ayer"}), "; fix it");
  const Error detailed(messageError("url_https"), std::make_shared<statusDetail>(7));
  struct {
    Error err;
    std::string en, es;
  } cases[] = {
      {os, "open nada.csv: no such file or directory", "no se pudo abrir nada.csv: no existe el archivo o la carpeta"},
      {systemError("rename", "out.csv", "", "invalid cross-device link"), "rename out.csv: invalid cross-device link",
       "no se pudo poner en su sitio out.csv: invalid cross-device link"},
      {osError("chmod", "a b", EROFS), "chmod a b: read-only file system",
       "chmod a b: el sistema de archivos es de solo lectura"},
      {keyedWrap, "--now: \"x\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)",
       "--now: \"x\" no es una fecha (usa 2026-11-17 o 2026-11-17T09:00:00Z)"},
      {plainWrap, "lista.csv row 3: \"ayer\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z); fix it",
       "lista.csv row 3: \"ayer\" no es una fecha (usa 2026-11-17 o 2026-11-17T09:00:00Z); fix it"},
      {Error::wrap("batch b1: ", Error("503 Service Unavailable")), "batch b1: 503 Service Unavailable",
       "batch b1: 503 Service Unavailable"},
      {detailed, "--api-url must use https (plain http is only accepted for localhost)",
       "--api-url debe usar https (http sin cifrar solo se acepta para localhost)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.en);
    EXPECT_EQ(translate("en").say(c.err), c.en);
    EXPECT_EQ(translate("es").say(c.err), c.es);
  }
  ASSERT_NE(Error::wrap("x: ", detailed).find<statusDetail>(), nullptr);
  EXPECT_EQ(Error::wrap("x: ", detailed).find<statusDetail>()->status, 7);
}

// The placeholders of a text in order ("%s", "%d", ...), without "%%" and
// plural forms; "?" for a "%" that is neither.
std::string verbs(std::string_view text) {
  std::string v;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char c = i + 1 < text.size() ? text[++i] : '?';
    if (c == '%') continue;
    if (c == '{') {
      // A plural needs a count before it and both of its forms.
      const size_t bar = text.find('|', i), close = text.find('}', i);
      if (v.find('d') == std::string::npos || bar == std::string_view::npos || close == std::string_view::npos ||
          bar > close) {
        v += '?';
      }
      i = close == std::string_view::npos ? text.size() : close;
      continue;
    }
    v += std::string_view("sdqvw").find(c) == std::string_view::npos ? '?' : c;
  }
  return v;
}

// Every key, in both languages: a text of its own in each, the same
// placeholders in the same order, and no stray "%".
TEST(Translate, EveryKeyInBothLanguages) {
  translator en = translate("en"), es = translate("es");
  std::set<std::string_view> seen;
  for (std::string_view key : catalogueKeys()) {
    EXPECT_TRUE(seen.insert(key).second) << "twice: " << key;
    const std::string_view e = en(key), s = es(key);
    EXPECT_FALSE(e.empty()) << key;
    EXPECT_NE(e, key) << key;
    EXPECT_FALSE(s.empty()) << key;
    EXPECT_EQ(verbs(e), verbs(s)) << key;
    EXPECT_EQ(verbs(e).find('?'), std::string::npos) << key << ": " << e;
    // The cause of an error fills its message's one "%w".
    EXPECT_LE(std::ranges::count(verbs(e), 'w'), 1) << key;
    // Only texts without words of their own (flag names and placeholders
    // aside) read the same in both.
    if (e == s) {
      std::string words;
      for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '%' || e.substr(i).starts_with("--")) {
          while (i < e.size() && e[i] != ' ' && e[i] != ':') ++i;
          continue;
        }
        words += e[i];
      }
      EXPECT_EQ(words.find_first_of("aeiou"), std::string::npos) << "untranslated: " << key;
    }
  }
}

}  // namespace
}  // namespace truvello
