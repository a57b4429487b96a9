// Lines built by hand read exactly as Qt's own formatting of the same line: the printf form and
// the stream, numbers at their edges included, and they reach the handler as qDebug()'s do.
#include <QLoggingCategory>
#include <QtTest>

#include <climits>
#include <functional>

#include "app/debug_line.h"
#include "debug_capture.h"

using Emit = std::function<void()>;
// QTest::addColumn and QFETCH pass the rows' closures through Qt's metatype system, which has to
// know this std::function type.
Q_DECLARE_METATYPE(Emit)

class DebugLineTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs two closures that must print the same line. Nothing is printed while the
    // table is built; readsAsQt() runs both later, under its capture.
    void readsAsQt_data()
    {
        QTest::addColumn<Emit>("byHand");
        QTest::addColumn<Emit>("byQt");

        QTest::newRow("stream, text alone")
            << Emit([] { DORVANE_DEBUG_LINE(DebugLine().text("GET COMMAND -- OFF")); })
            << Emit([] { qDebug() << "GET COMMAND -- OFF"; });
        QTest::newRow("stream, leading newline")
            << Emit([] { DORVANE_DEBUG_LINE(DebugLine().text("\nCalling processCommand()")); })
            << Emit([] { qDebug() << "\nCalling processCommand()"; });
        // INT_MIN is the hard edge: its magnitude does not fit an int, so negating it before
        // printing would overflow.
        for (int value : {0, 7, 255, 65535, -1, INT_MIN, INT_MAX}) {
            QTest::addRow("stream, field %d", value) << Emit([value] {
                // The text ends in a space and the stream puts another between items, hence
                // space(): for 7 the line reads Byte Count:, two spaces, "7" in quotes, one space,
                // 7.
                DORVANE_DEBUG_LINE(DebugLine()
                                       .text("\tByte Count: ")
                                       .space()
                                       .quotedNumber(value)
                                       .space()
                                       .number(value));
            }) << Emit([value] {
                qDebug() << "\tByte Count: " << QString::number(value) << value;
            });
            // The printf form adds no spaces or quotes of its own: 255 gives "Write OK, 255 bytes
            // (255)" after the tab and space.
            QTest::addRow("printf, %d", value) << Emit([value] {
                DORVANE_DEBUG_LINE(DebugLine()
                                       .text("\t Write OK, ")
                                       .number(value)
                                       .text(" bytes (")
                                       .number(value)
                                       .put(')'));
            }) << Emit([value] { qDebug("\t Write OK, %d bytes (%d)", value, value); });
            // The hex form works on the unsigned value, so -1 must read 0xffffffff and not a minus
            // sign with digits.
            QTest::addRow("printf, 0x%%x of %d", value) << Emit([value] {
                DORVANE_DEBUG_LINE(DebugLine().text("Bytes Written = 0x").hex(unsigned(value)));
            }) << Emit([value] { qDebug("Bytes Written = 0x%x", unsigned(value)); });
        }
        // LONG_MIN needs a row of its own because the loop's values are ints. The line also ends
        // in a space, which the printf form keeps.
        QTest::newRow("printf, long") << Emit([] {
            DORVANE_DEBUG_LINE(
                DebugLine().text("\tRxBytes = ").number(LONG_MIN).text(", TxBytes = "));
        }) << Emit([] { qDebug("\tRxBytes = %ld, TxBytes = ", LONG_MIN); });
        QTest::newRow("stream, quoted text") << Emit([] {
            DORVANE_DEBUG_LINE(DebugLine().text("Command Packet: ").space().quoted("0x0c 0x00 "));
        }) << Emit([] { qDebug() << "Command Packet: " << QStringLiteral("0x0c 0x00 "); });
    }

    void readsAsQt()
    {
        QFETCH(Emit, byHand);
        QFETCH(Emit, byQt);
        DebugCapture capture;
        byQt();
        byHand();
        QCOMPARE(capture.lines().size(), 2);
        QCOMPARE(capture.lines().at(1), capture.lines().at(0));
        // Equal text is not enough: both lines must also arrive under the default category, or
        // filter rules would treat them differently.
        QCOMPARE(capture.categoryLines("default").size(), 2);
    }

    // The default category's rules silence these lines as they silence qDebug().
    void followsTheDefaultCategoryRules()
    {
        DebugCapture capture;
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        DORVANE_DEBUG_LINE(DebugLine().text("GET COMMAND -- ON"));
        // Filter rules are process-wide and each call replaces the whole set, so this drops the
        // rule above for the next line and for later tests.
        QLoggingCategory::setFilterRules(QString());
        DORVANE_DEBUG_LINE(DebugLine().text("GET COMMAND -- ON"));
        // Both lines have the same text, so it is the count that tells: one of the two was
        // silenced.
        QCOMPARE(capture.lines(), QStringList{QStringLiteral("GET COMMAND -- ON")});
    }
};

QTEST_GUILESS_MAIN(DebugLineTest)
#include "tst_debugline.moc"
