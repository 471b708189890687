# The web front end: npm ci from the lock, the esbuild bundle into frontend/dist and the type check.
# Target `frontend` reruns when a source under frontend/src, the build script or the lock changes.
find_program(MAIL_NPM npm)
find_program(MAIL_NODE node)
set(MAIL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(MAIL_FRONTEND_DIST ${MAIL_FRONTEND_DIR}/dist)

if(NOT MAIL_NPM OR NOT MAIL_NODE)
  message(STATUS "frontend: npm or node not found; the front end is not built")
  return()
endif()

file(GLOB_RECURSE MAIL_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${MAIL_FRONTEND_DIR}/src/*.ts ${MAIL_FRONTEND_DIR}/src/*.tsx ${MAIL_FRONTEND_DIR}/src/*.css)

set(MAIL_FRONTEND_NPM_STAMP ${CMAKE_BINARY_DIR}/frontend/npm-ci.stamp)
set(MAIL_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/build.stamp)

add_custom_command(
  OUTPUT ${MAIL_FRONTEND_NPM_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
          ${MAIL_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${MAIL_FRONTEND_NPM_STAMP}
  DEPENDS ${MAIL_FRONTEND_DIR}/package-lock.json ${MAIL_FRONTEND_DIR}/package.json
  WORKING_DIRECTORY ${MAIL_FRONTEND_DIR}
  COMMENT "frontend: npm ci"
  VERBATIM)

add_custom_command(
  OUTPUT ${MAIL_FRONTEND_STAMP}
  COMMAND ${MAIL_NODE} build.mjs
  COMMAND ${MAIL_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  COMMAND ${CMAKE_COMMAND} -E touch ${MAIL_FRONTEND_STAMP}
  DEPENDS ${MAIL_FRONTEND_NPM_STAMP} ${MAIL_FRONTEND_SOURCES}
          ${MAIL_FRONTEND_DIR}/build.mjs ${MAIL_FRONTEND_DIR}/tsconfig.json
  WORKING_DIRECTORY ${MAIL_FRONTEND_DIR}
  COMMENT "frontend: bundle into frontend/dist and type check"
  VERBATIM)

add_custom_target(frontend ALL DEPENDS ${MAIL_FRONTEND_STAMP})

# mail_frontend_test(name label dir): one ctest entry running the Playwright suites under
# tests/frontend/<dir> against the built page in Debian's Chromium.
function(mail_frontend_test name label dir)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env
            NODE_PATH=${MAIL_FRONTEND_DIR}/node_modules
            LP_FRONTEND_OUT=${CMAKE_BINARY_DIR}/frontend/results-${dir}
            ${MAIL_NODE} node_modules/@playwright/test/cli.js test
            -c ${PROJECT_SOURCE_DIR}/tests/frontend/playwright.config.ts
            ${PROJECT_SOURCE_DIR}/tests/frontend/${dir}/
    WORKING_DIRECTORY ${MAIL_FRONTEND_DIR})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 1500 PROCESSORS 3)
endfunction()
