#pragma once
// LM Studio's download API as the downloads use it: the request body of POST
// /api/v1/models/download built from the requested name and file, and the readers of its two
// answers (the start and each status poll).
//
// Pure: no I/O; the LM Studio run (lmstudio_pull.hpp) sends and polls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "registry/pull/change.hpp"

namespace lumivane::registry::pull {

// Whether LM Studio is given the Hub address of `x` in place of `x`: `x` lower-cased contains
// "gguf" or "mlx", or the part before its first "/" ends in "-community" (ignoring case).
bool should_use_hf_url(std::string_view x);

// `x` itself when it starts with "http://" or "https://" (exact case) or when `use_hub_address`
// is false; otherwise `hub_base`, "/" and `x` lower-cased.
std::string lmstudio_model_value(std::string_view x, bool use_hub_address, std::string_view hub_base);
// The same against the process's Hub address.
std::string lmstudio_model_value(std::string_view x, bool use_hub_address);

struct LmDownloadRequest {
  std::string model;
  std::optional<std::string> quantization;
  // {"model":…,"quantization":…}, the quantization key left out when there is none.
  std::string to_json() const;
  bool operator==(const LmDownloadRequest&) const = default;
};

// The body for a requested name (a repository id, model key or download URL) and an optional
// file of that repository. The name is trimmed, loses its trailing "/"s and one leading
// "lmstudio/"; a non-empty `filename` (cut from the end of the name when it is there) gives the
// quantization; without one, a last "/"-part holding a "." is taken as the file. The model is
// what remains, through lmstudio_model_value.
LmDownloadRequest build_lmstudio_download_request(std::string_view name, const std::optional<std::string>& filename,
                                                  std::string_view hub_base);
LmDownloadRequest build_lmstudio_download_request(std::string_view name, const std::optional<std::string>& filename);

// The answer to the download request. Every key may be missing or null; unknown keys are
// skipped.
struct LmDownloadStart {
  std::optional<std::string> job_id;
  std::optional<std::uint64_t> total_size_bytes;
  // What LM Studio says when it has the model already (and sends no job id).
  std::optional<std::string> status;
  static const json::Record& json_record();
  bool operator==(const LmDownloadStart&) const = default;
};

// One answer of the status poll. Every key may be missing or null; unknown keys are skipped.
struct LmDownloadStatus {
  std::optional<std::string> status;
  std::optional<std::uint64_t> total_size_bytes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::string> error;
  static const json::Record& json_record();
  bool operator==(const LmDownloadStatus&) const = default;
};

// The job change of one status answer: its status text ("" when none), the downloaded bytes
// (0 when none) and, when the total is known and not 0, the total and the percent.
JobChange status_change(const LmDownloadStatus& answer);

// LM Studio's answer to a model it has already downloaded.
inline constexpr std::string_view kAlreadyDownloaded = "already_downloaded";

}  // namespace lumivane::registry::pull
