# Fails when a file under SRC outside SRC/json parses JSON text with nlohmann directly. Every
# parse of outside text goes through json::parse_payload or the typed reader, which bound
# nesting (copying and writing a free-form value recurse once per level); a direct parse
# would let a deeply nested input exhaust the stack.
set(forbidden "(json|Json|Value)::parse[ \t]*\\(|sax_parse|from_(cbor|msgpack|ubjson|bjdata|bson)[ \t]*\\(|\"_json|>>[ \t]*[A-Za-z_]*json\\b")
file(GLOB_RECURSE files ${SRC}/*.cpp ${SRC}/*.hpp)
set(bad "")
foreach(file ${files})
  file(RELATIVE_PATH rel ${SRC} ${file})
  if(rel MATCHES "^json/")
    continue()
  endif()
  file(STRINGS ${file} lines REGEX "${forbidden}")
  if(lines)
    list(APPEND bad "src/${rel}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "JSON text is parsed through json::parse_payload or json::read_text only:\n  ${text}")
endif()
