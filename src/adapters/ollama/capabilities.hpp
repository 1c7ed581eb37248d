#pragma once
// The capabilities call on an Ollama server (the built-in one or an Ollama-type custom
// provider): POST /api/show for one model. The features come from the model name and its
// modelfile, the options from its parameters, else from the saved entry, else from the defaults
// and the fixed top_p 0.9 and repeat_penalty 1.1.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/ollama/ollama.hpp"
#include "adapters/provider.hpp"
#include "json/reader.hpp"

namespace lumivane::adapters::ollama {

// Every field is optional (missing and null are the same); unknown keys are skipped; a
// repeated key, a value of the wrong type or trailing text fails the whole body; the array
// form needs exactly one element per field.
struct ShowDetails {
  std::optional<std::string> parent_model;
  std::optional<std::string> format;
  std::optional<std::string> family;
  std::optional<std::vector<std::string>> families;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization_level;
  static const json::Record& json_record();
};

// POST /api/show as the capabilities call reads it.
struct ShowDetailsResponse {
  std::optional<std::string> modelfile;
  std::optional<std::string> parameters;
  std::optional<std::string> template_text;  // key "template"
  std::optional<ShowDetails> details;
  std::optional<nlohmann::json> model_info;
  static const json::Record& json_record();
};

// The numeric load parameters of Ollama's parameter text, as 64-bit floats: only the keys
// seed, stop, top_p, tfs_z, num_ctx, num_gpu, mirostat, num_batch, typical_p, num_thread,
// temperature, mirostat_tau, mirostat_eta, repeat_penalty, presence_penalty and
// frequency_penalty (exact case); a value that is no number skips the line; a later line
// replaces an earlier one. Possibly empty.
nlohmann::json parse_ollama_parameters(std::string_view text);

// One model's capabilities. Failures: the HTTP client's text, "Ollama show failed: 404 Not
// Found {body}", or the decoding failure.
boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(Server server, CapabilitiesSpec spec);

}  // namespace lumivane::adapters::ollama
