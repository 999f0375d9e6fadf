# Writes BrenmarlowBuildFlavor.json beside the programs: the build's configuration and
# architecture, the SHA-256 of each of the seven programs, so that a launcher can prove the agent
# runtime it packages is one build, and the path and SHA-256 of config/release.json, the
# description of the release configuration the programs were built with. Run as a script:
#   cmake -DPROGRAM_DIR=<folder> -DCONFIGURATION=<build type> -DPROCESSOR=<system processor>
#         -P write_build_flavor_manifest.cmake
# The file is written beside and renamed into place, so a reader never sees half of it.
set(programs BrenmarlowClient BrenmarlowServer BrenmarlowLauncher BrenmarlowShare
  BrenmarlowControl BrenmarlowAgentInstaller BrenmarlowAgentService)
if(NOT PROGRAM_DIR)
  message(FATAL_ERROR "PROGRAM_DIR is required")
endif()

# Every optimised build counts as a release; a debug build is named as it is, and packaging
# refuses it.
if(CONFIGURATION MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(configuration "Release")
else()
  set(configuration "${CONFIGURATION}")
endif()
if(PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(architecture "x64")
else()
  set(architecture "${PROCESSOR}")
endif()

# The account client's release values are compiled in (a PC's settings file may replace them);
# their description, written by the build beside the programs, is what the manifest names.
set(release_config "config/release.json")
if(NOT EXISTS "${PROGRAM_DIR}/${release_config}")
  message(FATAL_ERROR "${PROGRAM_DIR}/${release_config} was not written")
endif()
file(SHA256 "${PROGRAM_DIR}/${release_config}" release_config_hash)

set(hashes "")
foreach(program IN LISTS programs)
  if(NOT EXISTS "${PROGRAM_DIR}/${program}")
    message(FATAL_ERROR "${PROGRAM_DIR}/${program} was not built")
  endif()
  file(SHA256 "${PROGRAM_DIR}/${program}" hash)
  if(hashes)
    string(APPEND hashes ",\n")
  endif()
  string(APPEND hashes "    \"${program}\": \"${hash}\"")
endforeach()

set(text "{
  \"schema_version\": 5,
  \"configuration\": \"${configuration}\",
  \"architecture\": \"${architecture}\",
  \"account_enabled\": true,
  \"account_release_config_relative_path\": \"${release_config}\",
  \"account_release_config_sha256\": \"${release_config_hash}\",
  \"webrtc_enabled\": false,
  \"webrtc_prepared_root\": null,
  \"webrtc_dependency_manifest_sha256\": null,
  \"webrtc_dependency\": null,
  \"webrtc_dependency_lock_relative_path\": null,
  \"webrtc_dependency_lock_sha256\": null,
  \"runtime_dll_sha256\": {},
  \"runtime_exe_sha256\": {
${hashes}
  }
}
")
file(WRITE "${PROGRAM_DIR}/BrenmarlowBuildFlavor.json.partial" "${text}")
file(RENAME "${PROGRAM_DIR}/BrenmarlowBuildFlavor.json.partial"
  "${PROGRAM_DIR}/BrenmarlowBuildFlavor.json")
