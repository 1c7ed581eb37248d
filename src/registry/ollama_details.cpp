/*
 * Puts together the details of one Ollama model from the compiled-in tables and one web request.
 * fetch_ollama_details strips the id's prefix, looks the name up once and uses the row, which may
 * be null, for size, description and fallback README. Each tag becomes a variant whose size is
 * worked out from the tag's own text: parse_decimal reads the number,
 * parse_ollama_tag_param_billions gives it a meaning and tag_size_bytes turns it into bytes. The
 * README path downloads the library page, cuts out the text area and rewrites it. A failed
 * download or extraction is an empty optional, not an error, so the caller simply moves on to the
 * generated text.
 */
#include "registry/ollama_details.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "adapters/model_meta.hpp"
#include "registry/details_io.hpp"
#include "registry/hf_search.hpp"
#include "registry/text_keys.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::ollama {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces every occurrence of `from` in `text`, left to right, without overlap.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Matches are searched in the unchanged `text` and the result is built apart, so inserted text
  // is not scanned again within a pass. `from` must not be empty: `start` would then never advance
  // and the loop would not end.
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  // `start` is still 0 only when nothing matched, since a match moves it past the matched text;
  // `text` then stays as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

const LibraryEntry* find_library_entry(std::string_view name) noexcept {
  // The returned pointer refers to a row of the constant table, so callers may keep it across
  // suspensions and need not free it.
  for (const LibraryEntry& entry : OLLAMA_LIBRARY)
    if (entry.name == name) return &entry;
  return nullptr;
}

// The grammar is checked by hand before std::from_chars converts, because from_chars alone would
// also take "inf" and "nan" and would stop quietly at trailing characters.
std::optional<double> parse_decimal(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const bool plus = i < n && text[i] == '+';
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < n && is_digit(text[i])) ++i;
  if (i == int_start) return std::nullopt;
  // Decimal magnitude of the integer part, leading zeros left out (for out-of-range values).
  std::size_t lead = int_start;
  while (lead < i && text[lead] == '0') ++lead;
  // Counts the integer digits that matter: 3 for "250", 1 for "007", 0 for "0.5". It is used only
  // when the conversion reports a value out of range.
  long long magnitude = static_cast<long long>(i - lead);
  if (i < n && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < n && is_digit(text[i])) ++i;
    if (i == frac_start) return std::nullopt;
  }
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t exp_start = i;
    while (i < n && is_digit(text[i])) {
      // Further digits are consumed but no longer added once the exponent reaches 1000000, so it
      // cannot exceed 9999999 and a very long exponent cannot overflow.
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  // std::from_chars accepts a leading "-" but not a leading "+".
  const std::string_view number = plus ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars leaves `value` untouched here and does not tell overflow from underflow, so the
  // scanned digits decide: "1e400" gives 1 + 400 > 0, infinite; "1e-400" gives 1 - 400, zero.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = number.front() == '-';
    // Too large: infinite; too small: zero (both with the number's sign).
    const double limit = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -limit : limit;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Tries the readings from the most specific down: a product around the first "x", a "b" suffix, an
// "m" suffix, then two whole names. A reading whose number does not parse falls through to the
// next, so "8x7b" gives 8 * 7 = 56 while "8x7b-text" ends with none.
std::optional<double> parse_ollama_tag_param_billions(std::string_view tag) {
  const std::string t = lower(tag);
  if (const auto x = t.find('x'); x != std::string::npos) {
    const std::string_view a = std::string_view(t).substr(0, x);
    std::string_view r = std::string_view(t).substr(x + 1);
    while (r.starts_with('x')) r.remove_prefix(1);
    if (!r.empty() && t.ends_with('b')) {
      const std::optional<double> experts = parse_decimal(a);
      const std::optional<double> each = parse_decimal(r.substr(0, r.size() - 1));
      if (experts && each) return *experts * *each;
    }
  }
  if (t.empty()) return std::nullopt;
  // Must follow the test for an empty tag, as size() - 1 would wrap around.
  const std::string_view head = std::string_view(t).substr(0, t.size() - 1);
  if (t.ends_with('b')) {
    if (const std::optional<double> v = parse_decimal(head)) return v;
  }
  // "medium" also ends in "m", but "mediu" is no number, so it goes on to the name test below.
  if (t.ends_with('m')) {
    if (const std::optional<double> v = parse_decimal(head)) return *v / 1000.0;
  }
  if (t == "mini") return 3.8;
  if (t == "medium") return 14.0;
  return std::nullopt;
}

std::optional<std::uint64_t> tag_size_bytes(std::string_view tag, std::optional<std::uint64_t> catalogue_size) {
  if (tag == "latest") return catalogue_size;
  const std::optional<double> billions = parse_ollama_tag_param_billions(tag);
  if (!billions) return catalogue_size;
  // For "8b" this is 8 * 524288000 = 4194304000 bytes.
  const double bytes = *billions * 500.0 * 1024.0 * 1024.0;
  std::uint64_t size = 0;
  // Converting NaN, a negative value or one of 2^64 and above to an unsigned integer is undefined,
  // so these are sorted out before the cast. NaN can occur: "0x1e999b" multiplies zero by
  // infinity.
  if (std::isnan(bytes) || bytes <= 0.0)
    size = 0;
  else if (bytes >= 18446744073709551616.0)  // 2^64
    size = std::numeric_limits<std::uint64_t>::max();
  else
    size = static_cast<std::uint64_t>(bytes);
  // Lifts small estimates, and the zero from the first branch: "0.1b" comes to about 52 million
  // bytes and is raised to 67108864.
  return std::max(size, MIN_TAG_SIZE_BYTES);
}

std::vector<QuantVariant> ollama_tags_for(std::string_view name, std::optional<std::uint64_t> catalogue_size) {
  std::vector<QuantVariant> variants;
  for (std::string_view tag : library_tags(name)) {
    QuantVariant v;
    v.filename.reserve(name.size() + 1 + tag.size());
    v.filename.append(name).append(":").append(tag);
    v.quant = std::string(tag);
    v.size_bytes = tag_size_bytes(tag, catalogue_size);
    v.format = "ollama";
    variants.push_back(std::move(v));
  }
  return variants;
}

std::optional<std::string> extract_ollama_readme_markdown(std::string_view page, std::string_view site_url) {
  const auto editor = page.find("id=\"editor\"");
  if (editor == std::string_view::npos) return std::nullopt;
  // Skips whatever attributes follow the id; the Markdown starts after the ">" that ends the
  // opening tag.
  const auto open = page.find('>', editor);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = page.find("</textarea", open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string text(page.substr(open + 1, close - open - 1));

  const std::string site(site_url);
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "src=\"/assets/", "src=\"" + site + "/assets/");
  replace_all(text, "src=\"/public/", "src=\"" + site + "/public/");
  replace_all(text, "]( /assets/", "](" + site + "/assets/");
  replace_all(text, "](/assets/", "](" + site + "/assets/");

  // Trimming serves only the test for a blank or placeholder text; the text returned keeps its
  // outer blanks.
  const std::string_view trimmed = support::trim_unicode(text);
  if (trimmed.empty() || support::iequals_ascii(trimmed, "no readme")) return std::nullopt;
  return text;
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
boost::asio::awaitable<std::optional<std::string>> fetch_ollama_library_readme(http::Client client,
                                                                               std::string site_url, std::string name) {
  if (!details_io::is_requestable_segment(name)) co_return std::nullopt;
  http::Request request;
  request.url = site_url + "/library/" + details_io::encode_path_segment(name);
  request.headers.set("User-Agent", std::string(USER_AGENT));
  http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
  if (!sent) co_return std::nullopt;
  http::StreamResponse response = std::move(*sent);
  // Whatever page comes back is read, an error page included: it simply holds no README.
  support::Result<std::string, details_io::ReadFailure> body =
      co_await details_io::read_bounded(response, MAX_LIBRARY_PAGE_BYTES);
  if (!body) co_return std::nullopt;
  co_return extract_ollama_readme_markdown(support::utf8_lossy(*body), site_url);
}

std::string generated_readme(const LibraryEntry& entry, std::string_view site_url) {
  const std::string name(entry.name);
  std::string out;
  out += "# " + name + "\n";
  out += "\n";
  out += std::string(entry.description) + "\n";
  out += "\n";
  out += "## Pull Command\n";
  out += "\n";
  out += "```bash\n";
  out += "ollama pull " + name + "\n";
  out += "```\n";
  out += "\n";
  out += "## Resources\n";
  out += "\n";
  out += "- [Ollama Library Page](" + std::string(site_url) + "/library/" + name + ")\n";
  out += "\n";
  out += "> Default tag `" + name + ":latest` is approximately " + std::string(entry.size_text) + ".\n";
  return out;
}

boost::asio::awaitable<support::Result<ModelDetails>> fetch_ollama_details(std::string id, Endpoints endpoints) {
  std::string name = std::move(id);
  // Both prefixes are seven characters long, and only one is removed. Either spelling therefore
  // ends up as the same "ollama:" id further down.
  if (name.starts_with("ollama:") || name.starts_with("ollama/")) name.erase(0, 7);

  const LibraryEntry* entry = find_library_entry(name);
  std::optional<std::uint64_t> catalogue_size;
  // Without a row the size stays empty, and so does the size of the "latest" variant.
  if (entry) catalogue_size = adapters::model_meta::parse_size_text_to_bytes(entry->size_text);

  ModelDetails out;
  out.quant_variants = ollama_tags_for(name, catalogue_size);

  const http::Client client = hf_search::hf_http_client();
  out.readme_md = co_await fetch_ollama_library_readme(client, endpoints.ollama_site_url, name);
  // A name that is not in the catalogue has nothing to generate from, so its README may stay
  // empty; the details are still returned as a success.
  if (!out.readme_md && entry) out.readme_md = generated_readme(*entry, endpoints.ollama_site_url);

  out.id = "ollama:" + name;
  out.source = "ollama";
  out.name = name;
  if (entry) {
    out.description = std::string(entry->description);
    out.model_card = out.description;
  }
  out.tags = {"text-generation"};
  out.pipeline_tag = "text-generation";
  out.url = endpoints.ollama_site_url + "/library/" + name;
  co_return out;
}

}  // namespace lumivane::registry::ollama
