// test_certificates.h: the tests' certificate authority and server certificates
// (tests/servers/tls_certs.py), made once a test process and kept until it ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/scratch_folder.h"
#include "support/child_server.h"

// The folder holding ca.pem, server.pem, server.key and the failing ones; empty when they could
// not be made (the test that asked has failed then).
inline std::string TestCertificates()
{
    static std::unique_ptr<CScratchFolder> folder;
    if (!folder) {
        folder = std::make_unique<CScratchFolder>();
        std::string output;
        EXPECT_EQ(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/tls_certs.py' '" +
                                 folder->Path() + "' 2>&1",
                             &output),
                  0)
            << output;
    }
    return folder->Path();
}
