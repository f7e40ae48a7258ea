#include "i18n.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace truvello
