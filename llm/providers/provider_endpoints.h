#pragma once
// The origins of the eight online translation services, each a setting
// with the service's public address as its default (no trailing "/"), read
// from the environment so that a mirror, a proxy or a test's loopback server
// can stand in for it:
//
//   openai            VELUMI_OPENAI_ENDPOINT            https://api.openai.com
//   deepseek          VELUMI_DEEPSEEK_ENDPOINT          https://api.deepseek.com
//   claude            VELUMI_CLAUDE_ENDPOINT            https://api.anthropic.com
//   gemini            VELUMI_GEMINI_ENDPOINT            https://generativelanguage.googleapis.com
//   deepl_free        VELUMI_DEEPL_FREE_ENDPOINT        https://api-free.deepl.com
//   deepl_pro         VELUMI_DEEPL_PRO_ENDPOINT         https://api.deepl.com
//   google_translate  VELUMI_GOOGLE_TRANSLATE_ENDPOINT  https://translation.googleapis.com
//   caiyun            VELUMI_CAIYUN_ENDPOINT            https://api.interpreter.caiyunai.com

#include <string>

namespace velumi::llm {

struct ProviderEndpoints {
  std::string openai;
  std::string deepseek;
  std::string claude;
  std::string gemini;
  std::string deepl_free;
  std::string deepl_pro;
  std::string google_translate;
  std::string caiyun;

  // Every origin aimed at `origin` (a test's loopback server).
  static ProviderEndpoints all_at(const std::string& origin);
  bool operator==(const ProviderEndpoints&) const = default;
};

ProviderEndpoints provider_endpoints();

}  // namespace velumi::llm
