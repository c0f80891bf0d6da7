# Writes docs/command-line.md's text from the manual page, so that the page is the one
# source of the command line's reference:
#   cmake -DPANDOC=pandoc -DMANUAL=build/tavori.1 -DOUTPUT=build/command-line.md -P cmake/command_line_md.cmake
execute_process(COMMAND ${PANDOC} --from man --to gfm --shift-heading-level-by=1 ${MANUAL}
                OUTPUT_VARIABLE body RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pandoc could not read ${MANUAL}")
endif()
file(WRITE ${OUTPUT}
     "<!-- Made from man/tavori.1.in by cmake/command_line_md.cmake; edit the manual page, then\n"
     "     cmake --build build --target command_line_md_update -->\n"
     "# The command line: tavori(1)\n\n" "${body}")
