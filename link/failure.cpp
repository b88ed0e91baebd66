/*
 * Builds the operator's texts for a failure and guards narrowing to 16 bits.
 */
#include "failure.h"

// m_what reads the members, since the parameters are moved from by then; they must stay declared
// before it.
Failure::Failure(int number, QString description, QString advice)
    : m_number(number), m_description(std::move(description)), m_advice(std::move(advice)),
      m_what(QStringLiteral("%1 (%2)").arg(m_description).arg(m_number).toUtf8()) {}

QString Failure::withNumber() const {
    return m_description + QStringLiteral(" Error number is: ") + QString::number(m_number);
}

qint16 checkedInt16(qint64 value) {
    if (value > 32767 || value < -32768)
        throw Failure(Failure::Overflow, QStringLiteral("Overflow"));
    return static_cast<qint16>(value);
}
