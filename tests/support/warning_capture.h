// WarningCapture: the default logger's warnings (or, asked, its information
// lines too) gathered into a text for the length of a test;
// show_warnings_only: the default logger quieted to warnings.
#pragma once

#include <memory>
#include <string>

namespace ravel::test {

class WarningCapture {
public:
    /// What is gathered: warnings and errors, or information lines as well.
    enum class From { Warnings, Information };

    explicit WarningCapture(From from = From::Warnings);
    ~WarningCapture();
    WarningCapture(WarningCapture const&) = delete;
    WarningCapture& operator=(WarningCapture const&) = delete;

    /// Every warning so far, one per line.
    std::string text() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Sets the default logger's level to warnings and above.
void show_warnings_only();

}  // namespace ravel::test
