# embed_text(input namespace symbol output): a .cpp that defines
# `extern const std::string_view <namespace>::<symbol>` holding the file's bytes exactly.
function(embed_text input namespace symbol output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DNAMESPACE=${namespace} -DSYMBOL=${symbol} -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${input}")
endfunction()
