/*
 * Copies take only the three values and zeroing clears them. The QObject base is
 * default-constructed, so each copy starts with no parent.
 */
#include "analysis/gps_coords.h"

GpsCoords::GpsCoords(double lat, double lon, double alt) : m_lat(lat), m_lon(lon), m_alt(alt) {}

GpsCoords::GpsCoords(const GpsCoords &other)
    : QObject(), m_lat(other.m_lat), m_lon(other.m_lon), m_alt(other.m_alt)
{
}

GpsCoords &GpsCoords::operator=(const GpsCoords &other)
{
    m_lat = other.m_lat;
    m_lon = other.m_lon;
    m_alt = other.m_alt;
    return *this;
}

GpsCoords::~GpsCoords() = default;

void GpsCoords::clear()
{
    m_lat = 0;
    m_lon = 0;
    m_alt = 0;
}
