// Build-time generator of C++ sources that carry files inside the executable.
//
//   embed files <directory> <output.cpp> <namespace> <function>
//       Every regular file under <directory>, Brotli-compressed, as a table sorted by path
//       ("/index.html", "/_app/..."), returned by `appcontext::FileTable <namespace>::<function>()`.
//       A missing directory gives an empty table.
//   embed icon <image.png> <output.cpp>
//       The default window icon: a 32 x 32 PNG decoded to 8-bit RGBA, returned by
//       `appcontext::default_window_icon()`.
//   embed bytes <file> <output.cpp> <header> <namespace> <function>
//       The file's bytes as they are, returned by `std::string_view <namespace>::<function>()`
//       (declared in <header>).
//
// The output is written only when its text changed, so an unchanged input rebuilds nothing.
#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (read_file(path) == text) return;
  }
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
}

// The bytes as a C++ string literal, split into lines; octal escapes for everything that is
// not plain printable ASCII (always three digits, so a following digit cannot join them).
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 96;
  std::size_t on_line = 0;
  out += "\"";
  for (unsigned char c : bytes) {
    if (on_line >= kPerLine) {
      out += "\"\n    \"";
      on_line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++on_line;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      on_line += 4;
    }
  }
  out += "\"";
}

std::string compress(const std::string& data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool is_text(const std::string& path) {
  for (std::string_view ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".map", ".webmanifest"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

int embed_files(const fs::path& dir, const fs::path& output, const std::string& ns, const std::string& function) {
  struct Entry {
    std::string key;
    std::string data;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), dir).generic_string();
      entries.push_back(Entry{"/" + rel, read_file(it->path())});
    }
    if (ec) die("cannot list " + dir.string() + ": " + ec.message());
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::string out;
  out += "// Generated at build time from " + dir.generic_string() + " by the embed tool; do not edit.\n";
  out += "#include \"appcontext/embedded_files.hpp\"\n\n";
  out += "namespace " + ns + " {\n\n";
  out += "namespace {\n\n";
  std::size_t total = 0;
  std::size_t stored = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string packed = compress(entries[i].data, is_text(entries[i].key));
    total += entries[i].data.size();
    stored += packed.size();
    out += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
    append_literal(out, packed);
    out += ";\n";
    entries[i].data = std::to_string(entries[i].data.size()) + ":" + std::to_string(packed.size());
  }
  if (!entries.empty()) {
    out += "\nconstexpr lumivane::appcontext::EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& sizes = entries[i].data;
      const std::string original = sizes.substr(0, sizes.find(':'));
      const std::string packed = sizes.substr(sizes.find(':') + 1);
      std::string key;
      append_literal(key, entries[i].key);
      out += "    {" + key + ", {kData" + std::to_string(i) + ", " + packed + "}, " + original + "},\n";
    }
    out += "};\n";
  }
  out += "\n}  // namespace\n\n";
  out += "lumivane::appcontext::FileTable " + function + "() {\n";
  // With no dashboard build the table is empty: the default-constructed one.
  out += entries.empty() ? "  return lumivane::appcontext::FileTable();\n}\n\n"
                         : "  return lumivane::appcontext::FileTable(kFiles);\n}\n\n";
  out += "}  // namespace " + ns + "\n";
  write_if_changed(output, out);
  std::cout << "embed: " << entries.size() << " files from " << dir.generic_string() << ", " << total
            << " bytes, stored " << stored << "\n";
  return 0;
}

int embed_icon(const fs::path& input, const fs::path& output) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, input.c_str())) {
    die("cannot read " + input.string() + ": " + image.message);
  }
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    die(input.string() + " must be 32 x 32 pixels, not " + std::to_string(image.width) + " x " +
        std::to_string(image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    die("cannot decode " + input.string() + ": " + image.message);
  }
  std::string out;
  out += "// Generated at build time from " + input.generic_string() + " by the embed tool; do not edit.\n";
  out += "#include \"appcontext/window_icon.hpp\"\n\n";
  out += "namespace lumivane::appcontext {\n\n";
  out += "namespace {\n\n";
  out += "constexpr char kPixels[] =\n    ";
  append_literal(out, pixels);
  out += ";\n\n}  // namespace\n\n";
  out += "Icon default_window_icon() {\n";
  out += "  return Icon{32, 32, std::string_view(kPixels, sizeof kPixels - 1)};\n";
  out += "}\n\n}  // namespace lumivane::appcontext\n";
  write_if_changed(output, out);
  return 0;
}

int embed_bytes(const fs::path& input, const fs::path& output, const std::string& header, const std::string& ns,
                const std::string& function) {
  const std::string data = read_file(input);
  std::string out;
  out += "// Generated at build time from " + input.generic_string() + " by the embed tool; do not edit.\n";
  out += "#include \"" + header + "\"\n\n";
  out += "namespace " + ns + " {\n\n";
  out += "namespace {\n\n";
  out += "constexpr char kBytes[] =\n    ";
  append_literal(out, data);
  out += ";\n\n}  // namespace\n\n";
  out += "std::string_view " + function + "() { return std::string_view(kBytes, sizeof kBytes - 1); }\n\n";
  out += "}  // namespace " + ns + "\n";
  write_if_changed(output, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "files") return embed_files(args[1], args[2], args[3], args[4]);
  if (args.size() == 3 && args[0] == "icon") return embed_icon(args[1], args[2]);
  if (args.size() == 6 && args[0] == "bytes") return embed_bytes(args[1], args[2], args[3], args[4], args[5]);
  std::cerr << "usage: embed files <directory> <output.cpp> <namespace> <function>\n"
               "       embed icon <image.png> <output.cpp>\n"
               "       embed bytes <file> <output.cpp> <header> <namespace> <function>\n";
  return 2;
}
