#pragma once
// Records that carry results between the stages of a command.

#include <cstdint>
#include <string>
#include <vector>

namespace truvello {

// The verdict on one address.
struct decision {
  std::string Action;  // send, do_not_send, review, not_checked
  std::string Source;  // local_rules, own_history, local_dns, api, api_domain, none
  std::string API;     // how far the address got toward the API ("no" for local decisions)
  std::string Code;    // reason code: a message key or the API's own code
  std::string Reason;  // human text in the chosen language, or the API's words
  bool operator==(const decision&) const = default;
};

// What the mailbox stage knows of one address.
struct outcome {
  std::string API;        // no, sent, pending, would_send, would_send_conditional
  std::string Verdict;    // the API's verdict word; empty when no answer applies
  std::string Code;       // the API's reason code, or one of the stage's own codes
  std::string Reason;     // the API's reason text
  bool Inferred = false;  // taken from the answer for another address of the domain
  bool operator==(const outcome&) const = default;
};

// What the mailbox stage reports back to the command.
struct probeReport {
  std::vector<std::string> wave1;
  std::vector<std::string> wave2;
  int64_t charged = 0;
  bool pending = false;
  bool throttled = false;  // pending because the API asked for a pause longer than what was left of --wait
  bool test = false;
};

}  // namespace truvello
