# Precompiled headers for the sanitizer builds with clang, whose precompiled headers are
# small and cheap to load (GCC's are not: see docs/ci.md). Every target compiles with one
# of four sets of flags: the code, the code with wxWidgets, the tests and the tests with
# wxWidgets. Each set has one precompiled header, built once by a target of its own, and
# every target of the set reuses it.
#
# kd_precompile_headers(<directory>...): gives the targets below the directories theirs.
# A precompiled header is parsed without the target's own definitions, so only the
# standard, GoogleTest and wxWidgets headers are in it, never the project's own.

set(KD_PCH_code
  <algorithm> <atomic> <condition_variable> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <string> <string_view> <vector>)
set(KD_PCH_code_wx ${KD_PCH_code}
  <wx/artprov.h> <wx/button.h> <wx/checkbox.h> <wx/choice.h> <wx/combobox.h> <wx/dialog.h>
  <wx/hyperlink.h> <wx/listctrl.h> <wx/msgdlg.h> <wx/panel.h> <wx/radiobut.h> <wx/sizer.h>
  <wx/statbmp.h> <wx/statbox.h> <wx/stattext.h> <wx/textctrl.h> <wx/timer.h>)
set(KD_PCH_tests ${KD_PCH_code} <chrono> <filesystem> <fstream> <set> <thread>
  <gtest/gtest.h> <gmock/gmock.h>)
set(KD_PCH_tests_wx ${KD_PCH_tests} ${KD_PCH_code_wx})
list(REMOVE_DUPLICATES KD_PCH_tests_wx)

# _kd_pch_uses(<target> <wanted> <out>): whether <target> compiles with <wanted>'s usage
# requirements (links it directly or through PUBLIC/INTERFACE links).
function(_kd_pch_uses target wanted out)
  set(${out} FALSE PARENT_SCOPE)
  set(todo ${target})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    # Imported targets are seen only below the folder that found them: names compare.
    if(t STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      list(APPEND todo ${real})
      continue()
    endif()
    set(libs "")
    get_target_property(type ${t} TYPE)
    if(t STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND libs ${own})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib IN LISTS libs)
      # $<LINK_ONLY:...> passes no compile flags on.
      if(NOT lib MATCHES "^\\$<")
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
endfunction()

function(_kd_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kd_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target that builds the family's header; it is made in the directory whose compile
# options the family has (the tests' own are set in tests/).
function(kd_pch_holder family)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/kd_pch_${family}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the precompiled header of the ${family} targets.\n")
  add_library(kd_pch_${family} OBJECT ${src})
  target_precompile_headers(kd_pch_${family} PRIVATE ${KD_PCH_${family}})
  # Without its build time in it, a header rebuilt alike is a ccache hit.
  target_compile_options(kd_pch_${family} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  if(family MATCHES "_wx$")
    target_link_libraries(kd_pch_${family} PRIVATE kd_wx)
  endif()
  if(family MATCHES "^tests")
    target_link_libraries(kd_pch_${family} PRIVATE GTest::gtest GTest::gmock)
  endif()
endfunction()

function(kd_precompile_headers)
  foreach(dir IN LISTS ARGN)
    _kd_pch_targets(${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         OR t MATCHES "^kd_pch_")
        continue()
      endif()
      get_target_property(srcdir ${t} SOURCE_DIR)
      set(family code)
      if(srcdir MATCHES "^${KD_ROOT}/tests(/|$)")
        _kd_pch_uses(${t} GTest::gtest gtest)
        if(NOT gtest)
          continue()
        endif()
        set(family tests)
      endif()
      _kd_pch_uses(${t} kd_wx wx)
      if(wx)
        string(APPEND family _wx)
      endif()
      target_precompile_headers(${t} REUSE_FROM kd_pch_${family})
    endforeach()
  endforeach()
endfunction()
