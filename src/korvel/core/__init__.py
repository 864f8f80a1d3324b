"""korvel.core"""
