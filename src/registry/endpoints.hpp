#pragma once
// Where the registry's outside services live, and how it introduces itself to them.
//
// The Hugging Face Hub's address comes from HF_ENDPOINT (the Hub tooling's own variable for
// mirrors) and the Ollama library site's from LUMIVANE_OLLAMA_SITE_URL; each falls back to the
// public service when unset or blank, and loses its trailing "/". The process reads them once;
// tests hand their own Endpoints to the functions that make requests or build links.
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::registry {

inline constexpr std::string_view DEFAULT_HF_BASE_URL = "https://huggingface.co";
inline constexpr std::string_view DEFAULT_OLLAMA_SITE_URL = "https://ollama.com";
// The Hub's short host as Ollama takes it in a pull name ("hf.co/owner/repo").
inline constexpr std::string_view HF_SHORT_HOST = "hf.co";
inline constexpr std::string_view PROJECT_URL = "https://github.com/lumivane/lumivane";
// The User-Agent of every registry request: "Lumivane/1.0 (+{PROJECT_URL})".
inline constexpr std::string_view USER_AGENT = "Lumivane/1.0 (+https://github.com/lumivane/lumivane)";

struct Endpoints {
  std::string hf_base_url;      // scheme, host and port; no trailing "/"
  std::string ollama_site_url;  // no trailing "/"
};

// The addresses from the two variables' values (nullopt: unset).
Endpoints endpoints_from(std::optional<std::string_view> hf_endpoint, std::optional<std::string_view> ollama_site);

// The process's addresses, read from the environment on first use and kept.
const Endpoints& endpoints();

}  // namespace lumivane::registry
