// The device check's sorting of an answer into a device state and the
// excerpt it shows (TDistForm::ClassifyDeviceAnswer).
//
// Input: the first byte picks the state before sorting (even: 4, "an answer
// came"; odd: byte / 2, any other state), the rest is the answer.
//
// Checked on every input: the state and excerpt equal those of a second,
// independent reading of the rules (std::string searches instead of
// QByteArray's); the state stays unchanged unless it was 4 with an answer,
// and is then 4..7; the excerpt holds at most 100 bytes, no NUL byte, and is
// the start of the answer's shown part with each NUL written as "#0".
#include "relay/TDistForm.h"

#include "FuzzCheck.h"

#include <string>

namespace {

constexpr std::size_t ExcerptLimit = 100;

struct TExpected
{
    int state;
    std::string shownPart;   // the part of the answer that is shown, before cutting
};

TExpected expectedResult(int state, const std::string &answer)
{
    if (state != 4 || answer.empty())
        return {state, answer};
    if (answer.rfind("HTTP", 0) != 0)
        return {4, answer};
    if (answer.find("200 OK") == std::string::npos)
        return {5, answer};
    const std::size_t emptyLine = answer.find("\r\n\r\n");
    if (emptyLine == std::string::npos)
        return {6, answer};
    std::string body = answer.substr(emptyLine + 4);
    return {body.empty() ? 6 : 7, body};
}

std::string expectedExcerpt(const std::string &shownPart)
{
    std::string out;
    for (const char c : shownPart.substr(0, ExcerptLimit)) {
        if (c == '\0')
            out += "#0";
        else
            out += c;
    }
    return out.substr(0, ExcerptLimit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int stateIn = (data[0] & 1) ? data[0] >> 1 : 4;
    const std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);

    QByteArray text(answer.data(), qsizetype(answer.size()));
    const int state = TDistForm::ClassifyDeviceAnswer(quint8(stateIn), text);
    const std::string excerpt(text.constData(), std::size_t(text.size()));

    const QByteArray context = "state in " + QByteArray::number(stateIn) + ", answer \""
                               + fuzzShow(QByteArray::fromStdString(answer)) + "\" -> state "
                               + QByteArray::number(state) + ", excerpt \"" + fuzzShow(text)
                               + '"';

    const TExpected expected = expectedResult(stateIn, answer);
    FUZZ_CHECK(state == expected.state, context);
    if (stateIn != 4 || answer.empty())
        FUZZ_CHECK(state == stateIn, context);
    else
        FUZZ_CHECK(state >= 4 && state <= 7, context);
    FUZZ_CHECK(excerpt.size() <= ExcerptLimit, context);
    FUZZ_CHECK(excerpt.find('\0') == std::string::npos, context);
    FUZZ_CHECK(excerpt == expectedExcerpt(expected.shownPart), context);
    // Nothing of the shown part is lost while there is room for it.
    if (expected.shownPart.size() <= ExcerptLimit / 2)
        FUZZ_CHECK(excerpt.size() >= expected.shownPart.size(), context);
    // Sorted as showing a body (7): the body is not empty.
    if (stateIn == 4 && state == 7)
        FUZZ_CHECK(!excerpt.empty(), context);
    return 0;
}
