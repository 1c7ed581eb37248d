/*
 * Turns a requested model name and optional file into the JSON body of a download request, and
 * describes how the two kinds of answer are read. The builder strips the name, takes the
 * quantization from the file's name and passes the rest through the Hub test to get the model
 * value. Each answer type lists its keys in a record for the JSON reader, and status_change
 * reduces a decoded poll answer to a job change. The overloads without `hub_base` look up the
 * process's address and forward to the ones that take it.
 */
#include "registry/pull/lmstudio_request.hpp"

#include <nlohmann/json.hpp>

#include "adapters/model_meta.hpp"
#include "json/writer.hpp"
#include "registry/endpoints.hpp"
#include "support/text.hpp"

namespace lumivane::registry::pull {

using json::field;
using json::Presence;

bool should_use_hf_url(std::string_view x) {
  const std::string lower = support::to_lower_unicode(x);
  if (lower.find("gguf") != std::string::npos || lower.find("mlx") != std::string::npos) return true;
  // Reached when neither marker word is present. Example: "lmstudio-community/Phi" has its slash
  // at 18, and the 18 characters before it end in "-community". A name without a slash has no
  // owner part and gives false.
  const std::size_t slash = x.find('/');
  if (slash == std::string_view::npos) return false;
  return support::to_lower_unicode(x.substr(0, slash)).ends_with("-community");
}

std::string lmstudio_model_value(std::string_view x, bool use_hub_address, std::string_view hub_base) {
  // The URL test overrides `use_hub_address`: a full URL containing "gguf" passes
  // should_use_hf_url, yet must not get `hub_base` put in front of it.
  if (x.starts_with("http://") || x.starts_with("https://") || !use_hub_address) return std::string(x);
  std::string value(hub_base);
  value += '/';
  value += support::to_lower_unicode(x);
  return value;
}

std::string lmstudio_model_value(std::string_view x, bool use_hub_address) {
  return lmstudio_model_value(x, use_hub_address, endpoints().hf_base_url);
}

std::string LmDownloadRequest::to_json() const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  if (quantization) body["quantization"] = *quantization;
  // The default error handler throws on ill-formed UTF-8; `replace` writes U+FFFD instead, so an
  // odd name still yields a body. The -1 keeps the JSON on one line.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::string model_value(std::string_view x, std::string_view hub_base) {
  return lmstudio_model_value(x, should_use_hf_url(x), hub_base);
}

}  // namespace

LmDownloadRequest build_lmstudio_download_request(std::string_view name, const std::optional<std::string>& filename,
                                                  std::string_view hub_base) {
  // Whitespace goes first, since a trailing blank would otherwise hide the slashes: "org/model/ "
  // becomes "org/model".
  std::string_view s = support::trim_trailing(support::trim_unicode(name), '/');
  constexpr std::string_view kPrefix = "lmstudio/";
  if (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());

  LmDownloadRequest request;
  if (filename && !filename->empty()) {
    const std::string& file = *filename;
    // Example: "org/repo/m.gguf" has 15 characters and "m.gguf" 6, so index 8 must be '/', and
    // removing 7 leaves "org/repo". The size test comes first because the index would wrap around
    // if the file were the whole name.
    if (s.size() > file.size() && s.ends_with(file) && s[s.size() - file.size() - 1] == '/')
      s.remove_suffix(file.size() + 1);
    // The Hub test sees the name after the cut, so a "gguf" that stood just in the file part no
    // longer counts.
    request.model = model_value(s, hub_base);
    request.quantization = adapters::model_meta::infer_quantization_from_text(file);
    return request;
  }
  const std::size_t slash = s.rfind('/');
  if (slash != std::string_view::npos && s.substr(slash + 1).find('.') != std::string_view::npos) {
    request.model = model_value(s.substr(0, slash), hub_base);
    request.quantization = adapters::model_meta::infer_quantization_from_text(s.substr(slash + 1));
    return request;
  }
  request.model = model_value(s, hub_base);
  return request;
}

LmDownloadRequest build_lmstudio_download_request(std::string_view name, const std::optional<std::string>& filename) {
  return build_lmstudio_download_request(name, filename, endpoints().hf_base_url);
}

// The record is built once, on the first call, and the static keeps the returned reference valid.
// Presence::Defaulted lets a key be missing, which leaves its optional empty.
const json::Record& LmDownloadStart::json_record() {
  static const json::Record r = json::record<LmDownloadStart>(
      "LmDownloadStart", {
                             field<&LmDownloadStart::job_id>("job_id", Presence::Defaulted),
                             field<&LmDownloadStart::total_size_bytes>("total_size_bytes", Presence::Defaulted),
                             field<&LmDownloadStart::status>("status", Presence::Defaulted),
                         });
  return r;
}

const json::Record& LmDownloadStatus::json_record() {
  static const json::Record r = json::record<LmDownloadStatus>(
      "LmDownloadStatus", {
                              field<&LmDownloadStatus::status>("status", Presence::Defaulted),
                              field<&LmDownloadStatus::total_size_bytes>("total_size_bytes", Presence::Defaulted),
                              field<&LmDownloadStatus::downloaded_bytes>("downloaded_bytes", Presence::Defaulted),
                              field<&LmDownloadStatus::error>("error", Presence::Defaulted),
                          });
  return r;
}

// `status` and `downloaded_bytes` are set even when the answer lacks them, because
// run_lmstudio_pull dereferences both without a test.
JobChange status_change(const LmDownloadStatus& answer) {
  JobChange change;
  change.status = answer.status.value_or(std::string());
  const std::uint64_t total = answer.total_size_bytes.value_or(0);
  const std::uint64_t downloaded = answer.downloaded_bytes.value_or(0);
  // A total of 0 is treated like a missing one: there is nothing to divide by, so total and
  // percent stay unset in the change.
  if (total != 0) {
    change.total_bytes = total;
    change.percent = percent_of(downloaded, total);
  }
  change.downloaded_bytes = downloaded;
  return change;
}

}  // namespace lumivane::registry::pull
