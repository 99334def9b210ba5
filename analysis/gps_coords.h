/*
 * Holds latitude, longitude and altitude as doubles and exposes them as Qt properties through
 * plain getters and setters.
 */
#pragma once
// A position: latitude and longitude in degrees, altitude in metres.
#include <QObject>

class GpsCoords : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double lat READ lat WRITE setLat)
    Q_PROPERTY(double lon READ lon WRITE setLon)
    Q_PROPERTY(double alt READ alt WRITE setAlt)

public:
    GpsCoords() = default;
    GpsCoords(double lat, double lon, double alt);
    // Declared by hand because QObject cannot be copied; a copy carries only the three
    // coordinates.
    GpsCoords(const GpsCoords &other);
    GpsCoords &operator=(const GpsCoords &other);
    ~GpsCoords() override;

    double lat() const { return m_lat; }
    void setLat(double value) { m_lat = value; }
    double lon() const { return m_lon; }
    void setLon(double value) { m_lon = value; }
    double alt() const { return m_alt; }
    void setAlt(double value) { m_alt = value; }

    void clear();

private:
    double m_lat = 0;
    double m_lon = 0;
    double m_alt = 0;
};
