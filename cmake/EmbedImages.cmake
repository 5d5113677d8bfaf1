# cmake -DOUTPUT=<file.inc> -DINPUTS=<a.png;b.png> -P EmbedImages.cmake
# Writes one constant byte array per picture, named kEmbedded_<file stem>, with its length
# kEmbedded_<stem>_size, for the monitor's embedded image records.
set(text "// Generated from monitor/ui/images by cmake/EmbedImages.cmake; do not edit.\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(stem ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND text "alignas(4) static const unsigned char kEmbedded_${stem}[${size}] = {\n  ${bytes}\n};\n")
  string(APPEND text "static constexpr int kEmbedded_${stem}_size = ${size};\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
