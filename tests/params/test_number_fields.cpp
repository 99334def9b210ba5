// The number fields every dialog shares, under the locales users have: what
// a typed text is taken as while it is typed, and what a field shows.
#include "ui/number_fields.h"
#include "tests/support/default_locale.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

struct Typed {
    QLocale::Language language;
    const char *typed;
    QValidator::State state;
    double value; // when Acceptable
};

// What a field made under each case's locale takes the typed text as.
template <typename Box>
void expectTaken(const std::vector<Typed> &cases, const std::function<void(Box &)> &shape)
{
    for (const Typed &c : cases) {
        SCOPED_TRACE(QLocale::languageToString(c.language).toStdString() + " \"" + c.typed + "\"");
        velox_test::DefaultLocale locale{QLocale(c.language)};
        Box box;
        shape(box);
        QString text = c.typed;
        int pos = text.size();
        EXPECT_EQ(box.validate(text, pos), c.state);
        if (c.state == QValidator::Acceptable) {
            EXPECT_EQ(box.valueFromText(text), c.value);
        }
    }
}

TEST(DecimalField, TypedTextIsAPointDecimalOrTheLocalesCommaNeverAGroup)
{
    expectTaken<DecimalSpinBox>({
        {QLocale::C, "25.5", QValidator::Acceptable, 25.5},
        {QLocale::C, "25,5", QValidator::Invalid, 0},
        {QLocale::C, "1,000", QValidator::Invalid, 0},
        {QLocale::English, "1,000", QValidator::Invalid, 0},
        {QLocale::English, ".5", QValidator::Acceptable, 0.5},
        {QLocale::German, "25.5", QValidator::Acceptable, 25.5},
        {QLocale::German, "25,5", QValidator::Acceptable, 25.5},
        {QLocale::German, "1.50", QValidator::Acceptable, 1.5},
        {QLocale::German, "1.000", QValidator::Invalid, 0}, // a third decimal, not a thousand
        {QLocale::German, "1.000.000", QValidator::Invalid, 0},
        {QLocale::German, "1.000,5", QValidator::Invalid, 0},
        {QLocale::German, " 7, ", QValidator::Acceptable, 7.0},
        {QLocale::French, "0,01", QValidator::Acceptable, 0.01},
        // Starts of a number.
        {QLocale::German, "", QValidator::Intermediate, 0},
        {QLocale::German, ",", QValidator::Intermediate, 0},
        {QLocale::C, ".", QValidator::Intermediate, 0},
        {QLocale::C, "0.00", QValidator::Intermediate, 0}, // below the least, more digits may reach it
        // Beyond what the field holds.
        {QLocale::C, "0.001", QValidator::Invalid, 0}, // a third decimal
        {QLocale::C, "10000", QValidator::Invalid, 0},
        {QLocale::C, "-1", QValidator::Invalid, 0},
        {QLocale::C, "1e3", QValidator::Invalid, 0},
        {QLocale::C, "inf", QValidator::Invalid, 0},
    }, [](DecimalSpinBox &box) { // as the assay's distances
        box.setRange(0.01, 9999.99);
        box.setDecimals(2);
    });
}

TEST(DecimalField, ShowsItsValueWithAPointAndNoGroups)
{
    velox_test::DefaultLocale locale{QLocale(QLocale::German)};
    DecimalSpinBox box;
    box.setRange(-1e7, 1e7);
    box.setDecimals(3);
    for (const auto &c : {std::make_pair(1234567.5, "1234567.500"), std::make_pair(-0.02, "-0.020"),
                          std::make_pair(0.0, "0.000")}) {
        box.setValue(c.first);
        EXPECT_EQ(box.text().toStdString(), c.second);
    }
}

// An integer field (as the unit's addresses) takes digits only: a point or a
// comma is never read as a group separator.
TEST(IntegerField, TypedTextIsDigitsOnlyUnderEveryLocale)
{
    expectTaken<IntegerSpinBox>({
        {QLocale::German, "56026", QValidator::Acceptable, 56026},
        {QLocale::German, "+7", QValidator::Acceptable, 7},
        {QLocale::German, "25.5", QValidator::Invalid, 0},
        {QLocale::German, "1.000", QValidator::Invalid, 0},
        {QLocale::German, "25,5", QValidator::Invalid, 0},
        {QLocale::C, "1,000", QValidator::Invalid, 0},
        {QLocale::English, "25,5", QValidator::Invalid, 0},
        {QLocale::C, "", QValidator::Intermediate, 0},
        {QLocale::C, "100000", QValidator::Invalid, 0},
        {QLocale::C, "-1", QValidator::Invalid, 0},
    }, [](IntegerSpinBox &box) { box.setRange(0, 99999); });
}

} // namespace
