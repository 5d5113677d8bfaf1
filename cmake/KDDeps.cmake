# Third-party libraries, all from Debian's -dev packages, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# wxWidgets 3.2 GTK for the monitor. CMake 3.25's FindwxWidgets defines no imported
# target, so its variables are wrapped in one.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
add_library(kd_wx INTERFACE)
target_include_directories(kd_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(kd_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(kd_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(kd_wx INTERFACE ${wxWidgets_LIBRARIES})
# GTK itself only for the GUI tests (draw waits, animations off).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

# kd_subsystem_library(<target> [PUBLIC ...] [PRIVATE ...] [EXCLUDE <regex>...]): one static
# library of every .cpp in the calling folder (platform variants excluded by suffix rules of
# the folder itself). PUBLIC names what its headers include, so its users get it too;
# PRIVATE what only its sources include. DEPS is the older spelling of PUBLIC. Which
# libraries a folder may use is the list in docs/architecture.md, "Layout", which the test
# "layers" (scripts/check_layers.py) checks.
function(kd_subsystem_library target)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE;DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${KD_ROOT})
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} ${L_DEPS} PRIVATE ${L_PRIVATE})
endfunction()
