#pragma once
// The run of a download job whose status is polled (LM Studio's download): POST
// {base}{pull.path} (/api/v1/models/download), then GET {base}{pull.status_path}{job id} until the
// download ends, every status answer mirrored into the job.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "http/headers.hpp"
#include "registry/pull/limits.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::registry::pull {

inline constexpr std::string_view kLmNoJobId = "LM Studio did not return a job_id";
inline constexpr std::string_view kLmDownloadFailed = "LM Studio download failed";
// The most of an LM Studio answer that is read.
inline constexpr std::size_t kMaxLmAnswerBytes = std::size_t{1} << 20;

// `segment` with every byte outside A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
std::string encode_path_segment(std::string_view segment);

// "LM Studio download stalled (last status: {status})"
std::string lmstudio_stalled_message(std::string_view last_status);

// Sets the job "downloading", starts the download (the body of build_lmstudio_download_request,
// `headers` on every request) and polls its status every limits.lmstudio_poll on `clock` until
// LM Studio reports "completed" (success), "failed" or "error" (failure with its `error`, else
// kLmDownloadFailed). A start answer without a job id fails with kLmNoJobId, unless its status
// is "already_downloaded" (then "completed", 100 percent). Non-2xx and unreadable status
// answers are skipped. Fails with the stall text after limits.lmstudio_stall without a change
// of status or downloaded bytes, or limits.lmstudio_unanswered without a readable answer; a
// request that cannot be sent (or takes longer than limits.lmstudio_unanswered) fails with the
// client's error text.
boost::asio::awaitable<support::Result<void>> run_lmstudio_pull(state::SharedState state, std::string job_id,
                                                                adapters::NativePull pull, std::string base_url,
                                                                http::Headers headers, std::string name,
                                                                std::optional<std::string> filename,
                                                                runtime::Clock& clock = runtime::system_clock(),
                                                                Limits limits = kLimits);

}  // namespace lumivane::registry::pull
