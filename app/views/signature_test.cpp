// The maker's wordmark link: its address from the host, the one opening per click, and nothing
// without a host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/views/signature.h"

namespace brimvaler {
namespace {

TEST(SignatureTest, TheAddressIsTheHostsRootNamingTheProduct) {
    struct Row {
        const char* host;
        std::optional<std::string> address;
    };
    const Row table[] = {
        {"example.org", "https://example.org/?ref=brimvaler"},
        {"", std::nullopt},
        {"example.org/path", std::nullopt},
        {"user@example.org", std::nullopt},
        {"exa mple.org", std::nullopt},
    };
    for (const Row& row : table) {
        const auto url = signatureDestination(QString::fromUtf8(row.host));
        EXPECT_EQ(url ? std::optional(url->toString().toStdString()) : std::nullopt, row.address) << row.host;
    }
}

TEST(SignatureTest, AClickOpensThePageOnceThroughTheOpener) {
    SignatureState signature;
    std::vector<QUrl> opened;
    signature.setOpener([&](const QUrl& url) { opened.push_back(url); });
    signature.setHost(QStringLiteral("example.org"));
    EXPECT_TRUE(signature.isShown());
    EXPECT_EQ(signature.helpText().toStdString(), "example.org");
    EXPECT_EQ(signature.accessibleName().toStdString(), "quendalworks");
    signature.open();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), "https://example.org/?ref=brimvaler");
    EXPECT_EQ(SignatureState::inkOpacity(false), 0.4);
    EXPECT_EQ(SignatureState::inkOpacity(true), 0.8);
}

TEST(SignatureTest, WithoutAHostNothingShowsOrOpens) {
    SignatureState signature;
    EXPECT_EQ(signature.host(), SignatureState::builtHost());
    std::vector<QUrl> opened;
    signature.setOpener([&](const QUrl& url) { opened.push_back(url); });
    signature.setHost(QStringLiteral("example.org"));
    signature.setHost(QString());
    EXPECT_FALSE(signature.isShown());
    EXPECT_TRUE(signature.helpText().isEmpty());
    signature.open();
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace brimvaler
