# The admin panel: npm installs its packages from the committed lockfile (again only
# when the lockfile changes), Vite builds it, and its files become an asset table
# compiled into the admin area. Everything happens in the build tree.
find_program(PELORIN_NODE node REQUIRED)
find_program(PELORIN_NPM npm REQUIRED)

set(PELORIN_WEB_SOURCE ${CMAKE_SOURCE_DIR}/web/admin)
set(PELORIN_WEB_BUILD ${CMAKE_BINARY_DIR}/web-admin)
file(MAKE_DIRECTORY ${PELORIN_WEB_BUILD})

set(_web_packages ${PELORIN_WEB_BUILD}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${_web_packages}
  COMMAND ${CMAKE_COMMAND} -E copy ${PELORIN_WEB_SOURCE}/package.json ${PELORIN_WEB_SOURCE}/package-lock.json
          ${PELORIN_WEB_BUILD}/
  COMMAND ${PELORIN_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${_web_packages}
  WORKING_DIRECTORY ${PELORIN_WEB_BUILD}
  DEPENDS ${PELORIN_WEB_SOURCE}/package.json ${PELORIN_WEB_SOURCE}/package-lock.json
  COMMENT "Installing the admin panel's npm packages"
  VERBATIM)

file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS ${PELORIN_WEB_SOURCE}/src/* ${PELORIN_WEB_SOURCE}/public/*)
set(_web_files ${PELORIN_WEB_SOURCE}/index.html ${PELORIN_WEB_SOURCE}/vite.config.ts
    ${PELORIN_WEB_SOURCE}/tsconfig.json)
list(APPEND _web_inputs ${_web_files})
set(_web_built ${PELORIN_WEB_BUILD}/dist.stamp)
add_custom_command(OUTPUT ${_web_built}
  COMMAND ${CMAKE_COMMAND} -E rm -rf src public dist
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PELORIN_WEB_SOURCE}/src src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PELORIN_WEB_SOURCE}/public public
  COMMAND ${CMAKE_COMMAND} -E copy ${_web_files} ${PELORIN_WEB_BUILD}/
  COMMAND ${PELORIN_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  COMMAND ${PELORIN_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${_web_built}
  WORKING_DIRECTORY ${PELORIN_WEB_BUILD}
  DEPENDS ${_web_packages} ${_web_inputs}
  COMMENT "Building the admin panel"
  VERBATIM)

set(PELORIN_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets_embedded.cpp)
add_custom_command(OUTPUT ${PELORIN_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIST=${PELORIN_WEB_BUILD}/dist -DOUT=${PELORIN_WEB_ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_web_assets.cmake
  DEPENDS ${_web_built} ${CMAKE_SOURCE_DIR}/cmake/embed_web_assets.cmake
  COMMENT "Embedding the admin panel"
  VERBATIM)
target_sources(pelorin_admin PRIVATE ${PELORIN_WEB_ASSETS_CPP})
