# Writes OUT, a C++ source that holds each file of FILES as a NUL-terminated char array named by
# NAMES (same order), so the tool writes its page without looking for side files at run time.
#   cmake -DOUT=... -DFILES="a;b" -DNAMES="kA;kB" -P embed.cmake
set(text "// Generated from the inspector page's files by embed.cmake; edit those instead.\n")
list(LENGTH FILES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET FILES ${i} file)
  list(GET NAMES ${i} name)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  string(APPEND text "extern const unsigned char ${name}[] = {\n${hex}0};\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
