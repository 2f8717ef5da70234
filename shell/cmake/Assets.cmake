# Embeds the front-end folder and the two icons into quillet_context. The embedder is built for
# the machine running the build and runs whenever the page, an icon or the embedder changes.

pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

add_executable(embed_assets "${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp")
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::PNG)

set(QUILLET_UI_DIR "${CMAKE_CURRENT_SOURCE_DIR}/ui" CACHE PATH "Front-end folder embedded into the program")
set(QUILLET_TRAY_ICON "${CMAKE_CURRENT_SOURCE_DIR}/icons/tray-template.png")
set(QUILLET_WINDOW_ICON "${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png")
set(QUILLET_GENERATED_UI_DIR "${GENERATED_DIR}/ui")
set(QUILLET_EMBEDDED_SOURCE "${GENERATED_DIR}/context/embedded_assets.cpp")

file(GLOB_RECURSE QUILLET_UI_FILES CONFIGURE_DEPENDS "${QUILLET_UI_DIR}/*")
if(NOT EXISTS "${QUILLET_UI_DIR}/index.html")
  message(WARNING "shell/ui/index.html does not exist yet: building the program will fail until the setup page is there")
endif()

# The substituted copies of the front-end files are outputs too, so tests that read them depend
# on this step.
set(QUILLET_GENERATED_UI_FILES "")
foreach(ui_file ${QUILLET_UI_FILES})
  file(RELATIVE_PATH ui_relative "${QUILLET_UI_DIR}" "${ui_file}")
  list(APPEND QUILLET_GENERATED_UI_FILES "${QUILLET_GENERATED_UI_DIR}/${ui_relative}")
endforeach()

add_custom_command(
  OUTPUT "${QUILLET_EMBEDDED_SOURCE}" ${QUILLET_GENERATED_UI_FILES}
  COMMAND embed_assets
    --ui-dir "${QUILLET_UI_DIR}"
    --production-url "${QUILLET_PRODUCTION_SERVER_URL}"
    --tray-icon "${QUILLET_TRAY_ICON}"
    --window-icon "${QUILLET_WINDOW_ICON}"
    --out-source "${QUILLET_EMBEDDED_SOURCE}"
    --out-ui-dir "${QUILLET_GENERATED_UI_DIR}"
  DEPENDS embed_assets ${QUILLET_UI_FILES} "${QUILLET_TRAY_ICON}" "${QUILLET_WINDOW_ICON}"
  COMMENT "Embedding the setup page and icons"
  VERBATIM)

target_sources(quillet_context PRIVATE "${QUILLET_EMBEDDED_SOURCE}")

# The context tests decode the icons and run the embedder on folders of their own. Their target
# is created later, in tests/, so it is wired up once the whole project has been read.
function(quillet_wire_context_tests)
  if(TARGET unit_context)
    target_link_libraries(unit_context PRIVATE PkgConfig::PNG PkgConfig::BROTLI)
    target_compile_definitions(unit_context PRIVATE
      QUILLET_EMBED_ASSETS_TOOL="$<TARGET_FILE:embed_assets>"
      QUILLET_TRAY_ICON="${QUILLET_TRAY_ICON}"
      QUILLET_WINDOW_ICON="${QUILLET_WINDOW_ICON}"
      QUILLET_GENERATED_PAGE="${QUILLET_GENERATED_UI_DIR}/index.html")
    add_dependencies(unit_context embed_assets)
  endif()
endfunction()
cmake_language(DEFER CALL quillet_wire_context_tests)
