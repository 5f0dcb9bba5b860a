# Test variants and the GoogleTest suite; included from the launcher's CMakeLists.txt.
set(VUN_TESTS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests")
set(VUN_BIN "${CMAKE_BINARY_DIR}/bin")

add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

# A stand-in runtime: records argv, cwd and environment, exits with a chosen code.
add_executable(fake_runtime "${VUN_TESTS_DIR}/fake_runtime.cpp")
set_target_properties(fake_runtime PROPERTIES OUTPUT_NAME fake-runtime)
target_compile_options(fake_runtime PRIVATE ${VUN_WARNINGS})
target_link_options(fake_runtime PRIVATE -municode)

# A stand-in powershell.exe, alone in its folder so that folder can go first on PATH.
if(EXISTS "${VUN_TESTS_DIR}/fake_powershell.cpp")
  add_executable(fake_powershell "${VUN_TESTS_DIR}/fake_powershell.cpp")
  set_target_properties(fake_powershell PROPERTIES OUTPUT_NAME powershell
                        RUNTIME_OUTPUT_DIRECTORY "${VUN_BIN}/fake-powershell")
  target_compile_options(fake_powershell PRIVATE ${VUN_WARNINGS})
  target_link_options(fake_powershell PRIVATE -municode)
endif()

# System DLLs for the test wine prefix, which scripts/test-launcher.sh puts into its system
# folder: bcryptprimitives.dll, which wine 8 lacks and the real runtime needs for the network.
add_library(wine_bcryptprimitives SHARED "${VUN_TESTS_DIR}/wine_bcryptprimitives.cpp")
set_target_properties(wine_bcryptprimitives PROPERTIES OUTPUT_NAME bcryptprimitives PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY "${VUN_BIN}/wine-system32")
target_compile_options(wine_bcryptprimitives PRIVATE ${VUN_WARNINGS})
target_link_libraries(wine_bcryptprimitives PRIVATE bcrypt)
# vunadv32.dll: advapi32 with the function wine 8 lacks (see the source); the same folder.
add_library(wine_vunadv32 SHARED "${VUN_TESTS_DIR}/wine_vunadv32.cpp" "${VUN_TESTS_DIR}/wine_vunadv32.def")
set_target_properties(wine_vunadv32 PROPERTIES OUTPUT_NAME vunadv32 PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY "${VUN_BIN}/wine-system32")
target_compile_options(wine_vunadv32 PRIVATE ${VUN_WARNINGS})

# A DLL that reports being loaded, planted beside vun.exe under system DLL names.
add_library(planted_dll SHARED "${VUN_TESTS_DIR}/planted_dll.cpp")
set_target_properties(planted_dll PROPERTIES OUTPUT_NAME planted PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${VUN_BIN}/planted")
target_compile_options(planted_dll PRIVATE ${VUN_WARNINGS})

# The fake runtime packed like the release archive: bun-windows-x64/ and bun-windows-x64/bun.exe.
set(stage "${CMAKE_BINARY_DIR}/fake-runtime-stage")
set(VUN_FAKE_RUNTIME_ZIP "${CMAKE_BINARY_DIR}/fake-runtime.zip")
add_custom_command(OUTPUT "${VUN_FAKE_RUNTIME_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}/bun-windows-x64"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:fake_runtime>" "${stage}/bun-windows-x64/bun.exe"
  COMMAND ${CMAKE_COMMAND} -E chdir "${stage}" ${CMAKE_COMMAND} -E tar cf "${VUN_FAKE_RUNTIME_ZIP}"
          --format=zip "--mtime=2000-01-01 00:00:00 UTC" bun-windows-x64
  DEPENDS fake_runtime
  COMMENT "Packing the fake runtime archive")
add_custom_target(fake_runtime_zip DEPENDS "${VUN_FAKE_RUNTIME_ZIP}")

set(VUN_TEST_BUNDLE "${CMAKE_BINARY_DIR}/test-bundle.mjs")
file(WRITE "${VUN_TEST_BUNDLE}" "// test bundle: the fake runtime records its arguments instead of running this\n")

# Embeds the fake runtime archive; the digest is that archive's.
vun_variant(vun_test_embedded OUTPUT_NAME vun-test BUNDLE "${VUN_TEST_BUNDLE}"
            RUNTIME_ZIP "${VUN_FAKE_RUNTIME_ZIP}" DEPENDS fake_runtime_zip)
# No archive: downloads from the address in VUN_TEST_RUNTIME_URL, expecting the fake archive's digest.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/fake-runtime.sha256"
  COMMAND ${CMAKE_COMMAND} -DZIP=${VUN_FAKE_RUNTIME_ZIP} -DOUT=${CMAKE_BINARY_DIR}/fake-runtime.sha256
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/write-sha256.cmake"
  DEPENDS "${VUN_FAKE_RUNTIME_ZIP}" fake_runtime_zip)
# A silent server ends its download after 5 s instead of a minute.
vun_variant(vun_test_online OUTPUT_NAME vun-test-online BUNDLE "${VUN_TEST_BUNDLE}" SILENCE_SECONDS 5
            URL "http://127.0.0.1:9/unset" URL_ENV VUN_TEST_RUNTIME_URL
            SHA256 "@${CMAKE_BINARY_DIR}/fake-runtime.sha256" DEPENDS "${CMAKE_BINARY_DIR}/fake-runtime.sha256")
# Settings and payloads for the in-process unit tests.
vun_variant(vun_test_unit NO_MAIN BUNDLE "${VUN_TEST_BUNDLE}" SILENCE_SECONDS 5)

if(VUN_BUILD_BENCH)
  # A 1 MiB bundle; the fake runtime for launch timing, the real archive (when given) for provisioning.
  set(bench_bundle "${CMAKE_BINARY_DIR}/bench-bundle.mjs")
  string(REPEAT "// benchmark padding: the runtime reads this file and does nothing else.....\n" 13796 padding)
  file(WRITE "${bench_bundle}" "${padding}")
  vun_variant(vun_bench_fake OUTPUT_NAME vun-bench-fake BUNDLE "${bench_bundle}"
              RUNTIME_ZIP "${VUN_FAKE_RUNTIME_ZIP}" DEPENDS fake_runtime_zip BENCH)
  if(VUN_RUNTIME_ZIP)
    vun_variant(vun_bench_real OUTPUT_NAME vun-bench-real BUNDLE "${bench_bundle}" RUNTIME_ZIP "${VUN_RUNTIME_ZIP}" BENCH)
  endif()
endif()
if(NOT VUN_BUILD_TESTS)
  return()
endif()

file(GLOB VUN_TEST_SOURCES CONFIGURE_DEPENDS "${VUN_TESTS_DIR}/*_test.cpp")
add_executable(vun_tests ${VUN_TEST_SOURCES} "${VUN_TESTS_DIR}/testing.cpp")
target_include_directories(vun_tests PRIVATE "${VUN_TESTS_DIR}")
target_compile_options(vun_tests PRIVATE ${VUN_WARNINGS})
target_link_libraries(vun_tests PRIVATE vun_test_unit vunlib GTest::gtest GTest::gtest_main ws2_32)
set(test_deps vun_test_embedded vun_test_online fake_runtime planted_dll wine_bcryptprimitives wine_vunadv32)
if(TARGET fake_powershell)
  list(APPEND test_deps fake_powershell)
endif()
add_dependencies(vun_tests ${test_deps})

# Windows paths of the build outputs as wine sees them (Z: is the host's root).
function(wine_path out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()
wine_path(bin_win "${VUN_BIN}")
wine_path(src_win "${VUN_TESTS_DIR}")
wine_path(wine_exe_win "${VUN_REPO_ROOT}/dist/vun-wine.exe")
wine_path(wine_zip_win "${VUN_REPO_ROOT}/build/bun-windows-x64-wine.zip")
# Written by scripts/test-launcher.sh: the wine builds signed with throw-away certificates,
# and the devsite's download area.
wine_path(signed_win "${CMAKE_BINARY_DIR}/signed")
wine_path(downloads_win "${CMAKE_BINARY_DIR}/downloads")

enable_testing()
include(GoogleTest)
gtest_add_tests(TARGET vun_tests SOURCES ${VUN_TEST_SOURCES} TEST_LIST vun_test_list)
# A skipped test counts as skipped, not passed. Time limits are sized to each test: a few
# seconds of work under wine, with room for a loaded machine; the real runtime's runs more.
set_tests_properties(${vun_test_list} PROPERTIES TIMEOUT 60 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ENVIRONMENT
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;VUN_TEST_BIN=${bin_win};VUN_TEST_EXE=${bin_win}\\vun-test.exe;VUN_TEST_EXE_ONLINE=${bin_win}\\vun-test-online.exe;VUN_TEST_FAKE_RUNTIME=${bin_win}\\fake-runtime.exe;VUN_TEST_FAKE_PS_DIR=${bin_win}\\fake-powershell;VUN_TEST_SOURCE_DIR=${src_win};VUN_WINE_EXE=${wine_exe_win};VUN_WINE_RUNTIME_ZIP=${wine_zip_win};VUN_WINE_EXE_SIGNED=${signed_win}\\vun-wine-a.exe;VUN_WINE_EXE_NEWER=${signed_win}\\vun-wine-1.2.0-a.exe;VUN_WINE_EXE_NEWER_OTHER_SIGNER=${signed_win}\\vun-wine-1.2.0-b.exe;VUN_TEST_DOWNLOADS=${downloads_win}")
set_tests_properties(ReleaseSmoke.VersionProvisionsTheRuntimeThenWritesNothing PROPERTIES TIMEOUT 120)
# Two downloads that each end at the test build's 5 s silence limit.
set_tests_properties(DownloadFile.SilentServerEndsWithinTheSilenceLimit PROPERTIES TIMEOUT 40)
set_tests_properties(OnlineLaunch.SilentServerEndsTheDownloadWithinItsLimit PROPERTIES TIMEOUT 30)
set_tests_properties(RealRuntimeSession.InstallUseAndUninstall PROPERTIES TIMEOUT 180)
set_tests_properties(ReleaseSmoke.ParallelFirstStartsAllSucceed PROPERTIES TIMEOUT 180)
set_tests_properties(RealRuntimeSession.RemovedByTheCLI PROPERTIES TIMEOUT 120)
set_tests_properties(RealRuntimeSession.UpgradedFromTheSite PROPERTIES TIMEOUT 90)
# The interrupted updates: an install, an upgrade, and for the fallback the script's own wait.
set_tests_properties(UpdateFaults.StagingBlocked PROPERTIES TIMEOUT 120)
set_tests_properties(UpdateFaults.InstalledHeldOpen PROPERTIES TIMEOUT 180)
set_tests_properties(UpdateFaults.StoppedDuringTheSilentSetup PROPERTIES TIMEOUT 180)
set_tests_properties(UpdateFaults.SilentSetupKilled PROPERTIES TIMEOUT 150)
