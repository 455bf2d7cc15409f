/*
 * Checks that HTTPRequest::GET and UpdateServerRequest::ping refuse an HTTPS server whose
 * certificate is self-signed. A plain libcurl GET with verification turned off first proves that
 * the server itself answers. The server's request count then shows that no request was sent over
 * any refused connection.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "platform_scratch.h"
#include "update_server_stand_in.h"

namespace {

// libcurl write callback. Returning the full size*count tells libcurl that every byte was taken;
// returning less would stop the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A GET that takes any certificate: shows the server itself answers.
std::string GetWithoutVerification(const std::string& url)
{
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc == CURLE_OK ? body : std::string("failed: ") + curl_easy_strerror(rc);
}

TEST(HTTPRequestTLS, RefusesAServerWhoseCertificateIsNotTrusted)
{
    // The certificate is made with the openssl command-line tool, so the test is skipped when that
    // tool is missing.
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "openssl is not installed";
    // A self-signed certificate for 127.0.0.1: the name matches, the chain is
    // trusted by nobody.
    ScratchDir keys;
    std::string cert = keys / "cert.pem";
    std::string key = keys / "key.pem";
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
    // std::system returns 0 only when the openssl command succeeds, so a failure here means there
    // are no key files.
    ASSERT_EQ(std::system(command.c_str()), 0);

    UpdateServerStandIn server({"--cert", cert, "--key", key});
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();
    std::string url = server.url() + "?op=hi&rv=2&";
    ASSERT_EQ(GetWithoutVerification(url), "ok\n");
    // This is the number of requests served so far, used as a baseline for the final check.
    size_t served = server.Requests().size();

    try {
        HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}, {"rv", "2"}});
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    }
    TraceCapture trace(DEBUG_ServerComm);
    // ping returns false on the failed handshake. It traces the GET line and then libcurl's error
    // text in brackets.
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    EXPECT_EQ(trace.Text(), "GET(" + url + ")\nping ==> [" +
                                std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) + "]\n");
    // Nothing was asked over the refused connections.
    EXPECT_EQ(server.Requests().size(), served);
}

}  // namespace
