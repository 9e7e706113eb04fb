# Every outside library, found once, as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

if(ZENTU_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZENTU_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url context)

pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(TREESITTER REQUIRED IMPORTED_TARGET tree-sitter)
pkg_check_modules(EIGEN REQUIRED IMPORTED_TARGET eigen3)

# Short names for module CMakeLists.txt files.
add_library(zentu::lmdb ALIAS PkgConfig::LMDB)
add_library(zentu::hiredis ALIAS PkgConfig::HIREDIS)
add_library(zentu::re2 ALIAS PkgConfig::RE2)
add_library(zentu::onig ALIAS PkgConfig::ONIG)
add_library(zentu::yaml ALIAS PkgConfig::YAML)
add_library(zentu::zstd ALIAS PkgConfig::ZSTD)
add_library(zentu::tree_sitter ALIAS PkgConfig::TREESITTER)
add_library(zentu::eigen ALIAS PkgConfig::EIGEN)
