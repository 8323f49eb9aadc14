/*
 * Answers the provider calls from public containers that a test fills with AddBook, so no server
 * is involved. Switches make connecting or listing books throw, and counters record how often
 * Connect, Free and GetContacts were called. Sending, new mail and book selection are fixed
 * answers.
 */
#pragma once
// A mail provider in memory with address books, for the address-book import: books
// and their contacts, and the failures a real provider can show.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "mail/MailProvider.h"

namespace talvo::test {

class FakeAddressBooks : public IMailProvider {
public:
    explicit FakeAddressBooks(TProviderType type = ExchangeProvider) : type_(type) {}

    void Free() override {
        ++frees;
        connected = false;
    }
    void Connect(const std::string& login, const std::string&, const std::string&, const std::string&,
                 const std::string&, const std::string&, const std::string&, const std::string&, bool) override {
        // Counted and noted before the refusal, so a failed attempt also shows in connects and
        // lastLogin.
        ++connects;
        lastLogin = login;
        if (refuseConnect) throw EConvertError("401 Unauthorized");
        connected = true;
    }
    void CloseSession() override {}
    bool SendMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const TAttachment*) override {
        return false;
    }
    MailList GetNewMails() override { return {}; }
    std::vector<std::string> GetAddressBookList() override {
        if (failBookList) throw EConvertError("the folder list cannot be read");
        std::vector<std::string> names;
        for (const auto& b : order) names.push_back(b);
        return names;
    }
    bool SetCurrentAddressBook(const std::string&) override { return true; }
    std::vector<ContactPair> GetContacts(const std::string& book) override {
        ++contactReads;
        auto it = books.find(book);
        // An unknown book throws, whereas a known book without contacts returns an empty list;
        // both count as a read.
        if (it == books.end()) throw Exception("no address book " + book);
        return it->second;
    }
    bool GetIsProviderConnected() override { return connected; }
    TProviderType GetProviderType() override { return type_; }
    std::string GetProviderName() override { return ProviderNameOf(type_); }

    void AddBook(const std::string& name, std::vector<ContactPair> contacts) {
        // Adding a name twice lists it twice here, while the map keeps just the latest contacts.
        order.push_back(name);
        books[name] = std::move(contacts);
    }

    std::vector<std::string> order;
    std::map<std::string, std::vector<ContactPair>> books;
    std::atomic<bool> connected{false};
    bool refuseConnect = false;
    bool failBookList = false;
    // Atomic like connected, so a test may poll them while another thread uses the provider; the
    // containers and lastLogin have no such protection.
    std::atomic<int> frees{0}, connects{0}, contactReads{0};
    std::string lastLogin;

private:
    TProviderType type_;
};

}  // namespace talvo::test
